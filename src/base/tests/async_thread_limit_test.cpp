// A runtime or blocking pool that the system refuses a thread stops the call with a Panic and
// stays whole. The cases run in a child process that gives up root for another user and limits
// that user's threads (RLIMIT_NPROC binds only users without the capability to exceed it).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/async/channel.h"
#include "base/async/task.h"
#include "base/testing/child_process.h"
#include "base/testing/panic_message.h"
#include "base/testing/temp_dir.h"

namespace base::async {
namespace {

using base::testing::panic_message;

constexpr const char* kChildVariable = "VL_THREAD_LIMIT_CHILD";
constexpr uid_t kNobody = 65534;

size_t threads_of_this_process() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Lets the process start `more` threads beyond those it has. The hard limit stays as it is, so
// that the soft one can be lifted again (the sanitizers' exit checks start a thread).
void allow_more_threads(size_t more) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &limit), 0);
  limit.rlim_cur = threads_of_this_process() + more;
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &limit), 0);
}

void lift_thread_limit() {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NPROC, &limit), 0);
}

TEST(ThreadLimitChild, RefusedThreadsStopTheCall) {
  if (getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run in its child process by ThreadLimit";
  ASSERT_EQ(setuid(kNobody), 0);

  // The second of four workers is refused: the first is ended and joined.
  allow_more_threads(1);
  EXPECT_EQ(panic_message([] { Runtime runtime(4); }), "failed to spawn thread");

  lift_thread_limit();
  Runtime runtime(1);
  Runtime other(1);
  auto [sender, receiver] = channel<int>(1);
  Task<std::optional<int>> blocked = spawn_blocking(runtime, [&receiver] { return receiver.blocking_recv(); });
  // The pool's one thread is busy and no other may start: the call waits for it.
  allow_more_threads(0);
  Task<int> queued = spawn_blocking(runtime, [] { return 5; });
  ASSERT_TRUE(sender.try_send(7));
  EXPECT_EQ(block_on(runtime, std::move(blocked)), std::optional<int>(7));
  EXPECT_EQ(block_on(runtime, std::move(queued)), 5);

  // A pool without a thread refuses the call; the runtime still ends cleanly.
  EXPECT_EQ(panic_message([&] { (void)spawn_blocking(other, [] { return 1; }); }), "failed to spawn thread");
  lift_thread_limit();
}

// Dropped where it may not block, a runtime ends on a thread of its own: refused that, it
// leaves its workers to end by themselves, with the state they use (which the leak check of its
// child process would report).
TEST(ThreadLimitChild, ARuntimeDroppedOnATaskThreadEndsWithoutAThreadOfItsOwn) {
  if (getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run in its child process by ThreadLimit";
  ASSERT_EQ(setuid(kNobody), 0);
  Runtime runtime(1);
  std::optional<Runtime> dropped(std::in_place, 2);
  EXPECT_EQ(block_on(*dropped, spawn(*dropped, []() -> Task<int> { co_return 3; }()).join()).value(), 3);
  allow_more_threads(0);
  block_on(runtime, [](std::optional<Runtime>& doomed) -> Task<void> {
    doomed.reset();
    co_return;
  }(dropped));
  lift_thread_limit();
}

TEST(ThreadLimit, RefusedThreadsStopTheCall) {
  if (geteuid() != 0) GTEST_SKIP() << "limits the threads of another user, which takes root";
  const std::string child = std::string(kChildVariable) + "=1";
  const base::testing::TempDir dir;
  base::testing::ChildRun run =
      base::testing::run_test_child(dir.path(), "ThreadLimitChild.RefusedThreadsStopTheCall", {}, {child});
  EXPECT_TRUE(run.succeeded()) << run.console;
  run = base::testing::run_test_child(dir.path(), "ThreadLimitChild.ARuntimeDroppedOnATaskThread*",
                                      {"ASAN_OPTIONS="}, {child, "ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_TRUE(run.succeeded()) << run.console;
}

}  // namespace
}  // namespace base::async
