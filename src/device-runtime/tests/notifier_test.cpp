/*
 * Tests FirstFitAllocator, which hands out granule-sized ranges below a fixed capacity, and
 * Notifier, which hands out values counted from kNotificationBase and refuses with the same
 * messages. The allocator tests also read its block map, start to end, to see that refusals and
 * mere searches leave it unchanged. The Notifier tests cover reuse after a free, a full pool and
 * four threads allocating at once.
 */
#include "device-runtime/notifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "base/testing/panic_message.h"

namespace device_runtime {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Turns an unexpected success into the text "<allocated>", so the comparison fails readably
// instead of asking a successful result for its error.
std::string refusal(base::Result<uint64_t, base::Report> result) {
  return result.has_value() ? "<allocated>" : result.error().message();
}

TEST(FirstFitAllocator, TakesTheLowestGapThatFits) {
  FirstFitAllocator units(100, 1);
  EXPECT_EQ(units.allocate(0).value(), 0u);  // a request of 0 takes one granule
  EXPECT_EQ(units.allocate(1).value(), 1u);

  FirstFitAllocator pages(1 << 20, 4096);
  EXPECT_EQ(pages.allocate(1).value(), 0u);
  EXPECT_EQ(pages.allocate(4096).value(), 4096u);
  EXPECT_EQ(pages.allocate(4097).value(), 8192u);
  // 4097 bytes round up to two granules of 4096, so the block from 8192 ends at 16384.
  EXPECT_EQ(pages.blocks().at(8192), 8192u + 8192);

  FirstFitAllocator holes(100, 1);
  for (const uint64_t start : {0, 10, 20}) EXPECT_EQ(holes.allocate(10).value(), start);
  EXPECT_EQ(holes.free(10).value(), 10u);
  EXPECT_EQ(holes.allocate(5).value(), 10u);  // the hole, though there is room at the end
  // The hole now spans only 15 to 20, too small for 11, so the block goes behind the last one,
  // which ends at 30.
  EXPECT_EQ(holes.allocate(11).value(), 30u);
}

TEST(FirstFitAllocator, Refusals) {
  FirstFitAllocator full(30, 1);
  EXPECT_EQ(full.allocate(30).value(), 0u);  // ending exactly at the capacity
  // The message gives the end the block would have had, 30 + 1 = 31, and not the size asked for.
  EXPECT_EQ(refusal(full.allocate(1)), "out of memory, requested: 31, capacity: 30");
  EXPECT_EQ(full.blocks().size(), 1u);

  FirstFitAllocator empty(0, 1);
  EXPECT_EQ(refusal(empty.allocate(1)), "out of memory, requested: 1, capacity: 0");

  // Sizes and ends past 64 bits are refused with their true values, never wrapped.
  FirstFitAllocator huge(kMax, 4096);
  // 2^64 - 1 rounds up to a multiple of 4096 as 2^64, which a 64-bit sum would turn into 0.
  EXPECT_EQ(refusal(huge.allocate(kMax)),
            "out of memory, requested: 18446744073709551616, capacity: 18446744073709551615");
  EXPECT_EQ(huge.allocate(8192).value(), 0u);
  // The size rounds up to 2^64 - 4096, and behind the block ending at 8192 it would end at 2^64 +
  // 4096.
  EXPECT_EQ(refusal(huge.allocate(kMax - 4096)),
            "out of memory, requested: 18446744073709555712, capacity: 18446744073709551615");
  EXPECT_EQ(huge.blocks().size(), 1u);

  FirstFitAllocator blocks(100, 1);
  EXPECT_EQ(blocks.allocate(10).value(), 0u);
  // Address 5 lies inside the block from 0 to 10, but only the start of a block can be freed.
  EXPECT_EQ(blocks.free(5).error().message(), "invalid memory address: 5");
  EXPECT_EQ(blocks.free(0).value(), 10u);
  EXPECT_EQ(blocks.free(0).error().message(), "invalid memory address: 0");

  FirstFitAllocator unaligned(100, 0);
  // A granule of 0 is accepted by the constructor and stops only the first allocation.
  EXPECT_EQ(base::testing::panic_message([&] { (void)unaligned.allocate(1); }), "assertion failed: align != 0");
}

TEST(FirstFitAllocator, FindTakesNothingUntilTheFitIsTaken) {
  FirstFitAllocator pages(4096, 256);
  for (const uint64_t start : {0, 256, 512}) EXPECT_EQ(pages.allocate(1).value(), start);
  EXPECT_EQ(pages.free(256).value(), 256u);

  const base::Result<FirstFitAllocator::Fit, FirstFitAllocator::Shortfall> hole = pages.find(256);
  ASSERT_TRUE(hole);
  EXPECT_EQ(hole->start, 256u);
  EXPECT_EQ(hole->end, 512u);
  EXPECT_EQ(pages.find(256)->start, 256u) << "found again: nothing was taken";
  const std::map<uint64_t, uint64_t> before = pages.blocks();
  // 3600 rounds up to 3840, too much for the hole at 256, so the search ends behind 768 at 4608,
  // past the capacity of 4096.
  EXPECT_EQ(static_cast<uint64_t>(pages.find(3600).error().end), 768u + 3840);
  EXPECT_EQ(pages.find(3600).error().capacity, 4096u);
  EXPECT_EQ(pages.blocks(), before);

  // The fit still holds because nothing was allocated or freed since find returned it.
  pages.take(*hole);
  EXPECT_EQ(pages.blocks(), (std::map<uint64_t, uint64_t>{{0, 256}, {256, 512}, {512, 768}}));
  const FirstFitAllocator::Fit tail = *pages.find(0);
  EXPECT_EQ(tail.start, 768u);
  pages.take(tail);
  EXPECT_EQ(pages.blocks().rbegin()->second, 1024u);
}

TEST(Notifier, HandsOutTheLowestFreeValue) {
  Notifier notifier(1 << 20);
  // The literal pins the base itself, since the other expectations are written relative to it.
  EXPECT_EQ(notifier.allocate().value(), 274877906945u);
  EXPECT_EQ(notifier.allocate().value(), kNotificationBase + 1);
  EXPECT_EQ(notifier.allocate().value(), kNotificationBase + 2);
  notifier.free(kNotificationBase);
  const Notifier shared = notifier;
  EXPECT_EQ(Notifier(shared).allocate().value(), kNotificationBase);
}

TEST(Notifier, FullPoolRefusesAndRecovers) {
  Notifier notifier(2);
  const uint64_t first = notifier.allocate().value();
  notifier.allocate().value();
  EXPECT_EQ(refusal(notifier.allocate()), "out of memory, requested: 3, capacity: 2");
  notifier.free(first);
  EXPECT_EQ(notifier.allocate().value(), first);

  EXPECT_EQ(refusal(Notifier(0).allocate()), "out of memory, requested: 1, capacity: 0");
}

TEST(Notifier, GivingBackAValueNotInUseStops) {
  Notifier notifier(10);
  // The panic names the value as the caller knows it, then the allocator's own refusal, which
  // counts from the base: 274877906950 is address 5.
  EXPECT_EQ(base::testing::panic_message([&] { notifier.free(kNotificationBase + 5); }),
            "notification value 274877906950 is not in use: invalid memory address: 5");
}

TEST(Notifier, ValuesInFlightAreDistinctAcrossThreads) {
  // At most 4 x 200 = 800 values are out at once, so a pool of 1000 never refuses and value()
  // always has a result.
  Notifier notifier(1000);
  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // only its own element.
  std::vector<std::vector<uint64_t>> taken(4);
  std::vector<std::thread> threads;
  for (auto& values : taken) {
    threads.emplace_back([&notifier, &values] {
      for (int i = 0; i < 200; ++i) values.push_back(notifier.allocate().value());
      for (int i = 0; i < 100; ++i) notifier.free(values[i]);
      // Values given back may since have been handed to another thread and would count as
      // duplicates; only the 100 still held are compared, 400 over the four threads.
      values.erase(values.begin(), values.begin() + 100);
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<uint64_t> all;
  for (const auto& values : taken) all.insert(values.begin(), values.end());
  EXPECT_EQ(all.size(), 400u);
  EXPECT_GE(*all.begin(), kNotificationBase);
  EXPECT_LT(*all.rbegin(), kNotificationBase + 1000);
}

}  // namespace
}  // namespace device_runtime
