// Calls that may finish on the calling thread: a finished call carries its value and made no
// task; one left to its task has not begun it until the task is awaited or blocked on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/async/started.h"
#include "base/testing/panic_message.h"

namespace base::async {
namespace {

using base::testing::panic_message;

// Counts `*begun` up when the task begins.
Task<std::string> counting_begins(std::shared_ptr<int> begun) {
  ++*begun;
  co_return "from the task";
}

TEST(Started, AFinishedCallHasItsValueWhereverItIsTaken) {
  Runtime runtime(1);
  Started<std::string> finished(std::string("at once"));
  EXPECT_TRUE(finished.finished());
  EXPECT_EQ(block_on(runtime, std::move(finished)), "at once");
  Started<std::string> awaited(std::string("at once"));
  EXPECT_EQ(block_on(runtime, std::move(awaited).task()), "at once") << "the task of a finished call";
}

TEST(Started, ACallLeftToItsTaskBeginsWhenTheTaskIsAwaited) {
  Runtime runtime(1);
  const auto begun = std::make_shared<int>(0);
  {
    const Started<std::string> dropped(counting_begins(begun));
    EXPECT_FALSE(dropped.finished());
  }
  EXPECT_EQ(*begun, 0) << "a task dropped unawaited never began";
  Started<std::string> left(counting_begins(begun));
  EXPECT_EQ(block_on(runtime, std::move(left)), "from the task");
  EXPECT_EQ(*begun, 1);
  EXPECT_EQ(panic_message([&] { (void)Started<std::string>(counting_begins(begun)).value(); }),
            "the value of a call left to its task");
}

}  // namespace
}  // namespace base::async
