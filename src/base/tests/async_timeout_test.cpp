// A task raced against a time bound.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/async/timeout.h"
#include "base/testing/panic_message.h"

namespace base::async {
namespace {

using namespace std::chrono_literals;

// The value exists only once the delay has passed, so delay against bound decides which side wins.
Task<int> after(std::chrono::nanoseconds delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

// Sleeping first makes the panic come after a suspension, not in the task's first step.
Task<int> failing() {
  co_await sleep_for(1ms);
  panic("failed inside");
}

TEST(WithTimeout, GivesTheValueOrNothingOnceTheBoundPassed) {
  Runtime runtime(2);
  EXPECT_EQ(block_on(runtime, with_timeout(after(1ms, 7), 10s)), std::optional<int>(7));
  EXPECT_EQ(block_on(runtime, with_timeout(after(10s, 7), 5ms)), std::nullopt);
  // The largest bound there is: added to a clock reading above zero it would overflow, yet the
  // value must still arrive after 1ms.
  EXPECT_EQ(block_on(runtime, with_timeout(after(1ms, 7), std::chrono::nanoseconds::max())), std::optional<int>(7));
}

TEST(WithTimeout, TheTasksExceptionReachesTheCaller) {
  Runtime runtime(2);
  EXPECT_EQ(base::testing::panic_message([&] { (void)block_on(runtime, with_timeout(failing(), 10s)); }),
            "failed inside");
}

}  // namespace
}  // namespace base::async
