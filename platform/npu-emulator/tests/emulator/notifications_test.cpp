/*
 * Checks a table that counts arrivals per value: notify() adds one, await() takes one or blocks
 * until a deadline, or without limit when given std::nullopt. stop() ends the waits, and the
 * capacity limits how many different values are held.
 */
#include "npu-emulator/notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace npu_emulator {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 20ms; }

TEST(NotificationTable, EachArrivalSatisfiesOneAwait) {
  NotificationTable table;
  EXPECT_TRUE(table.notify(7));
  EXPECT_TRUE(table.notify(7));
  EXPECT_EQ(table.await(7, soon()), AwaitOutcome::Arrived);
  EXPECT_EQ(table.await(7, std::nullopt), AwaitOutcome::Arrived);
  EXPECT_EQ(table.await(7, soon()), AwaitOutcome::TimedOut);
  EXPECT_EQ(table.await(8, soon()), AwaitOutcome::TimedOut) << "values are kept apart";
}

TEST(NotificationTable, AwaitWakesOnArrivalAndOnStop) {
  NotificationTable table;
  auto waiting = std::async(std::launch::async, [&] { return table.await(0x4000000001, std::nullopt); });
  // Still blocked after 20 ms, so the Arrived below comes from the notify that follows.
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  EXPECT_TRUE(table.notify(0x4000000001));
  EXPECT_EQ(waiting.get(), AwaitOutcome::Arrived);

  auto stopped = std::async(std::launch::async, [&] { return table.await(1, std::nullopt); });
  // This may run before or after the other thread starts waiting; the outcome is Stopped either
  // way.
  table.stop();
  EXPECT_EQ(stopped.get(), AwaitOutcome::Stopped);
  EXPECT_TRUE(table.notify(1));
  // Stopped wins even though the arrival just posted is there to take.
  EXPECT_EQ(table.await(1, std::nullopt), AwaitOutcome::Stopped) << "a stopped table waits no more";
}

TEST(NotificationTable, HoldsAtMostItsCapacityOfValues) {
  NotificationTable table(2);
  EXPECT_TRUE(table.notify(1));
  EXPECT_TRUE(table.notify(2));
  EXPECT_TRUE(table.notify(2)) << "a value already held takes no room";
  EXPECT_FALSE(table.notify(3));
  EXPECT_EQ(table.await(1, soon()), AwaitOutcome::Arrived);
  EXPECT_TRUE(table.notify(3)) << "taken values free their room";
}

}  // namespace
}  // namespace npu_emulator
