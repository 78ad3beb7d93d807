// Runtimes, block_on, spawned tasks and their join errors, task-local values and the
// blocking pool.
#include <gtest/gtest.h>

#include <fenv.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/task.h"
#include "base/async/task_local.h"
#include "base/async/task_set.h"
#include "base/testing/panic_message.h"

namespace base::async {
namespace {

using base::testing::panic_message;
using namespace std::chrono_literals;

constinit TaskLocal<std::string> g_frame;

Task<int> answer() {
  co_await sleep_for(1ms);
  co_return 42;
}

Task<int> fail(std::string text) {
  co_await sleep_for(1ms);
  panic(std::move(text));
}

TEST(Runtime, BlockOnGivesTheResultOrRethrows) {
  Runtime runtime(2);
  EXPECT_EQ(block_on(runtime, answer()), 42);
  EXPECT_EQ(panic_message([&] { block_on(runtime, fail("out of range")); }), "out of range");
}

TEST(Runtime, SpawnedTasksRunOnTheWorkersOfTheirRuntime) {
  Runtime runtime(2);
  const auto caller = std::this_thread::get_id();
  const bool elsewhere = block_on(runtime, [](Runtime& runtime, std::thread::id caller) -> Task<bool> {
    EXPECT_EQ(&Runtime::current(), &runtime);
    JoinHandle<std::thread::id> worker =
        spawn([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
    co_return (co_await worker.join()).value() != caller;
  }(runtime, caller));
  EXPECT_TRUE(elsewhere);
  EXPECT_EQ(panic_message([] { Runtime::current(); }), "no task of a runtime runs on this thread");

  Runtime single(1);
  const auto a =
      block_on(single, spawn(single, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }()).join());
  const auto b =
      block_on(single, spawn(single, []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }()).join());
  EXPECT_EQ(a.value(), b.value());
}

// Threads inherit the floating-point controls of the thread that starts them: a runtime made,
// or a block_on called, where a library set flush-to-zero or another rounding still runs its
// tasks under the default controls, so that what they compute does not depend on the caller.
TEST(Runtime, TasksComputeUnderTheDefaultFloatControlsWhateverTheMakersAre) {
  fenv_t saved;
  fegetenv(&saved);
  fesetround(FE_UPWARD);
#if defined(__x86_64__)
  unsigned csr = 0;
  asm volatile("stmxcsr %0" : "=m"(csr));
  csr |= 0x8040u;  // flush-to-zero and denormals-are-zero
  asm volatile("ldmxcsr %0" : : "m"(csr));
#endif
  Runtime runtime(2);
  const auto controls = []() -> Task<std::pair<int, float>> {
    volatile float smallest = 1.17549435e-38f;
    co_return std::pair{fegetround(), smallest / 2};
  };
  // On a worker, and on the calling thread of block_on, which keeps its own controls.
  const auto spawned = block_on(runtime, spawn(runtime, controls()).join()).value();
  const auto blocking = block_on(runtime, controls());
  EXPECT_EQ(fegetround(), FE_UPWARD);
  fesetenv(&saved);
  for (const auto& [rounding, half] : {spawned, blocking}) {
    EXPECT_EQ(rounding, FE_TONEAREST);
    EXPECT_GT(half, 0.0f);
  }
}

// A default runtime has a worker per processor the process may run on: one pinned to two cores
// runs two threads, not one per core of the machine.
TEST(Runtime, ADefaultRuntimeHasAWorkerPerAllowedProcessor) {
  cpu_set_t was;
  ASSERT_EQ(sched_getaffinity(0, sizeof(was), &was), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &was)) allowed.push_back(cpu);
  }
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  for (int cpu : allowed) CPU_SET(cpu, &pinned);
  ASSERT_EQ(sched_setaffinity(0, sizeof(pinned), &pinned), 0);
  const std::size_t workers = Runtime().worker_threads();
  ASSERT_EQ(sched_setaffinity(0, sizeof(was), &was), 0);
  EXPECT_EQ(workers, allowed.size());
}

TEST(Runtime, ThreadsThatRunTasksMayNotBlock) {
  Runtime runtime(1);
  EXPECT_TRUE(may_block_here());
  EXPECT_FALSE(block_on(runtime, []() -> Task<bool> { co_return may_block_here(); }()));
  EXPECT_FALSE(block_on(runtime, spawn(runtime, []() -> Task<bool> { co_return may_block_here(); }()).join()).value());
  EXPECT_EQ(block_on(runtime,
                     [](Runtime& runtime) -> Task<std::string> {
                       co_return panic_message([&] { block_on(runtime, answer()); });
                     }(runtime)),
            "block_on would block a thread that runs tasks");
  JoinHandle<std::string> on_worker = spawn(runtime, [](Runtime& runtime) -> Task<std::string> {
    co_return panic_message([&] { block_on(runtime, answer()); });
  }(runtime));
  EXPECT_EQ(block_on(runtime, on_worker.join()).value(), "block_on would block a thread that runs tasks");
}

TEST(Runtime, JoinErrorsTellPanicsFromAborts) {
  Runtime runtime(2);
  JoinHandle<int> panicked = spawn(runtime, fail("index out of bounds"));
  EXPECT_EQ(block_on(runtime, panicked.join()).error(), (JoinError{JoinErrorKind::Panicked, "index out of bounds"}));

  auto [never, forever] = oneshot<int>();
  JoinHandle<Result<int, RecvError>> aborted = spawn(runtime, forever.recv());
  aborted.abort();
  EXPECT_EQ(block_on(runtime, aborted.join()).error(), (JoinError{JoinErrorKind::Cancelled, "task was cancelled"}));

  JoinHandle<int> finished = spawn(runtime, answer());
  while (!finished.is_finished()) std::this_thread::yield();
  finished.abort();
  EXPECT_EQ(block_on(runtime, finished.join()).value(), 42);
  EXPECT_EQ(panic_message([&] { (void)finished.join(); }), "a task's result can be joined only once");
}

TEST(Runtime, AJoinThatFailsStopsTryJoinAll) {
  Runtime runtime(2);
  EXPECT_EQ(panic_message([&] {
              block_on(runtime, []() -> Task<void> {
                TaskSet<Result<void, std::string>> set;
                set.spawn([]() -> Task<Result<void, std::string>> {
                  co_await sleep_for(1ms);
                  panic("boom");
                }());
                (void)co_await try_join_all(set);
              }());
            }),
            "called `Result::unwrap()` on an `Err` value: JoinError { kind: Panicked, message: \"boom\" }");

  EXPECT_TRUE(block_on(runtime, []() -> Task<Result<void, std::string>> {
    TaskSet<Result<void, std::string>> set;
    for (int i = 0; i < 10; ++i)
      set.spawn([]() -> Task<Result<void, std::string>> { co_return Result<void, std::string>(); }());
    EXPECT_EQ(set.size(), 10u);
    Result<void, std::string> all = co_await try_join_all(set);
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(co_await set.join_next());
    co_return all;
  }()));
}

TEST(Runtime, TryJoinNextTakesOnlyTheTasksThatHaveFinished) {
  Runtime runtime(2);
  block_on(runtime, []() -> Task<void> {
    TaskSet<int> set;
    EXPECT_FALSE(set.try_join_next());
    auto [sender, receiver] = oneshot<int>();
    set.spawn([](OneshotReceiver<int> gate) -> Task<int> { co_return (co_await gate.recv()).value(); }(
        std::move(receiver)));
    set.spawn([]() -> Task<int> { co_return 7; }());
    while (set.size() == 2) {
      if (std::optional<JoinResult<int>> done = set.try_join_next()) {
        EXPECT_EQ(done->value(), 7);
        break;
      }
      co_await sleep_for(1ms);
    }
    EXPECT_EQ(set.size(), 1u);
    EXPECT_FALSE(set.try_join_next());  // the other still waits
    (void)std::move(sender).send(3);
    std::optional<JoinResult<int>> last = co_await set.join_next();
    EXPECT_EQ(last->value(), 3);
    EXPECT_TRUE(set.empty());
  }());
}

TEST(Runtime, DroppingARuntimeWaitsForItsCancelledTasks) {
  std::atomic<bool> ended = false;
  auto [sender, receiver] = channel<int>(1);
  {
    Runtime runtime(2);
    spawn(runtime, [](Receiver<int> receiver, std::atomic<bool>& ended) -> Task<void> {
      struct Ending {
        std::atomic<bool>& ended;
        ~Ending() { ended = true; }
      } ending{ended};
      (void)co_await receiver.recv();
    }(std::move(receiver), ended));
  }
  EXPECT_TRUE(ended);

  // A runtime dropped by one of its own tasks ends on another thread.
  auto [done, finished] = oneshot<int>();
  auto* doomed = new Runtime(2);
  spawn(*doomed, [](Runtime* doomed, OneshotSender<int> done) -> Task<void> {
    delete doomed;
    (void)std::move(done).send(1);
    co_return;
  }(doomed, std::move(done)));
  EXPECT_EQ(finished.blocking_recv().value(), 1);
}

// The child of a fork has none of the runtime's threads: it drops the runtime without joining
// them (which once crashed or hung it), and the parent's runtime goes on.
TEST(Runtime, AForkedChildDropsARuntimeOfItsParent) {
  auto* runtime = new Runtime(2);
  EXPECT_EQ(block_on(*runtime, answer()), 42);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);
    delete runtime;
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(block_on(*runtime, answer()), 42);
  delete runtime;
}

TEST(Runtime, AnAbortedTaskKnowsItBeforeItsNextAwait) {
  EXPECT_FALSE(abort_requested());
  Runtime runtime(2);
  EXPECT_FALSE(block_on(runtime, []() -> Task<bool> { co_return abort_requested(); }()));

  // A task that awaits nothing more sees its abort as soon as it is asked for, in a task-local
  // scope too.
  std::atomic<bool> running = false;
  JoinHandle<bool> spinning = spawn(runtime, [](std::atomic<bool>& running) -> Task<bool> {
    const bool before = abort_requested();
    const bool seen = co_await with_local(g_frame, std::string("spin"), [](std::atomic<bool>& running) -> Task<bool> {
      running = true;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!abort_requested() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      co_return abort_requested();
    }(running));
    co_return !before && seen;
  }(running));
  while (!running) std::this_thread::yield();
  spinning.abort();
  EXPECT_TRUE(block_on(runtime, spinning.join()).value());

  // A dropped runtime marks every task aborted before any abort arrives: the task whose channel
  // closes as another aborted task lets go of the sender knows why.
  std::atomic<int> saw = -1;
  {
    // The oneshot's sender outlives the runtime: dropped first, it would end the first task, and
    // with it the channel, before the runtime is dropped.
    auto [never, forever] = oneshot<int>();
    Runtime doomed(2);
    auto [sender, receiver] = channel<int>(1);
    spawn(doomed, [](Sender<int> sender, OneshotReceiver<int> forever) -> Task<void> {
      (void)co_await forever.recv();
    }(std::move(sender), std::move(forever)));
    spawn(doomed, [](Receiver<int> receiver, std::atomic<int>& saw) -> Task<void> {
      const auto received = co_await receiver.recv();
      saw = received ? 2 : static_cast<int>(abort_requested());
    }(std::move(receiver), saw));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(saw.load(), 0);
}

Task<std::string> frame_after_a_hop() {
  co_await sleep_for(1ms);  // may resume on another worker
  const std::string* frame = g_frame.get();
  co_return frame ? *frame : "none";
}

TEST(TaskLocal, IsVisibleOnlyInsideItsScope) {
  Runtime runtime(4);
  const std::string seen = block_on(runtime, []() -> Task<std::string> {
    std::string seen = co_await frame_after_a_hop();
    seen += " " + co_await with_local(g_frame, std::string("outer"), []() -> Task<std::string> {
              std::string inside = co_await frame_after_a_hop();
              inside += " " + co_await with_local(g_frame, std::string("inner"), frame_after_a_hop());
              inside += " " + co_await frame_after_a_hop();
              // A spawned task does not inherit the scope.
              inside += " " + (co_await spawn(frame_after_a_hop()).join()).value();
              co_return inside;
            }());
    co_return seen + " " + co_await frame_after_a_hop();
  }());
  EXPECT_EQ(seen, "none outer inner outer none none");
  EXPECT_EQ(g_frame.get(), nullptr);
}

TEST(TaskLocal, CleanupOfAnAbandonedScopeStillSeesTheValue) {
  Runtime runtime(2);
  auto [never, forever] = oneshot<int>();
  auto [started, waiting] = oneshot<int>();
  JoinHandle<std::string> task =
      spawn(runtime, [](OneshotReceiver<int> forever, OneshotSender<int> started) -> Task<std::string> {
        std::string seen = "not cancelled";
        try {
          co_await with_local(
              g_frame, std::string("caller"),
              [](OneshotReceiver<int> forever, OneshotSender<int> started, std::string& seen) -> Task<void> {
                struct Ending {
                  std::string& seen;
                  ~Ending() { seen = g_frame.get() ? *g_frame.get() : "none"; }
                } ending{seen};
                (void)std::move(started).send(1);
                (void)co_await forever.recv();
              }(std::move(forever), std::move(started), seen));
        } catch (const boost::system::system_error&) {
        }
        co_return seen;
      }(std::move(forever), std::move(started)));
  ASSERT_TRUE(waiting.blocking_recv());
  task.abort();
  EXPECT_EQ(block_on(runtime, task.join()).value(), "caller");
}

// Set on a thread while it completes a wait, to tell whether the waiting task went on inside
// that call.
thread_local bool t_completing = false;

// What a task sees when a wait that another task completes lets it go on: its task-local
// value, its runtime, and whether it runs inside the completing call.
Task<std::string> seen_after(Task<void> wait, const Runtime* runtime) {
  co_await std::move(wait);
  const std::string* frame = g_frame.get();
  std::string seen = frame ? *frame : "none";
  if (&Runtime::current() == runtime) seen += " in its runtime";
  if (t_completing) seen += " inside the completing call";
  co_return seen;
}

TEST(Runtime, AWaitThatAnotherTaskCompletesGoesOnInTheWaitingTask) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    Runtime runtime(threads);
    const auto waits_then_completes = [](const Runtime* runtime) -> Task<std::vector<std::string>> {
      auto [reply, answer] = oneshot<int>();
      auto [requests, inbox] = channel<int>(4);
      auto notified = std::make_shared<Notify>();
      auto waits = [](OneshotReceiver<int> answer, Receiver<int> inbox, std::shared_ptr<Notify> notified,
                      const Runtime* runtime) -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        seen.push_back(co_await seen_after(
            [](OneshotReceiver<int> answer) -> Task<void> {
              EXPECT_EQ((co_await answer.recv()).value(), 1);
            }(std::move(answer)),
            runtime));
        seen.push_back(co_await seen_after(
            [](Receiver<int>& inbox) -> Task<void> { EXPECT_EQ(co_await inbox.recv(), std::optional<int>(2)); }(inbox),
            runtime));
        seen.push_back(co_await seen_after(notified->wait(), runtime));
        co_return seen;
      };
      JoinHandle<std::vector<std::string>> waiting = spawn(
          with_local(g_frame, std::string("waiter"), waits(std::move(answer), std::move(inbox), notified, runtime)));
      // Each completion comes after the waiter is queued (a short sleep), from this task.
      co_await sleep_for(5ms);
      t_completing = true;
      (void)std::move(reply).send(1);
      t_completing = false;
      co_await sleep_for(5ms);
      t_completing = true;
      (void)requests.try_send(2);
      t_completing = false;
      co_await sleep_for(5ms);
      t_completing = true;
      notified->notify_one();
      t_completing = false;
      co_return (co_await waiting.join()).value();
    };
    const std::vector<std::string> seen = block_on(runtime, waits_then_completes(&runtime));
    EXPECT_EQ(seen, std::vector<std::string>(3, "waiter in its runtime")) << threads << " threads";
  }
}

TEST(BlockOn, TicksEveryPeriodAndMakesUpMissedTicks) {
  Runtime runtime(1);
  std::vector<std::chrono::steady_clock::time_point> ticks;
  const auto start = std::chrono::steady_clock::now();
  block_on(runtime, sleep_for(300ms), 10ms, [&] {
    ticks.push_back(std::chrono::steady_clock::now());
    if (ticks.size() == 1) std::this_thread::sleep_for(100ms);  // ten ticks are due meanwhile
  });
  const auto due = (std::chrono::steady_clock::now() - start) / 10ms;
  EXPECT_LE(static_cast<long>(ticks.size()), due);
  // The ticks missed during the stall follow it back to back rather than being skipped (a busy
  // machine may delay them, not space them out by the period).
  ASSERT_GE(ticks.size(), 2u);
  size_t back_to_back = 0;
  for (size_t i = 2; i < ticks.size(); ++i) back_to_back += ticks[i] - ticks[i - 1] < 5ms;
  EXPECT_GE(back_to_back, 5u);
}

// The calling thread's loop only runs the task's steps: timers and I/O objects made with the
// task's executor belong to the runtime's loop, so the thread polls for no I/O of its own.
TEST(BlockOn, TimersOfTheTaskLiveOnTheRuntimesLoop) {
  Runtime runtime(1);
  const auto context_of = [](const boost::asio::any_io_executor& executor) {
    return &boost::asio::query(executor, boost::asio::execution::context);
  };
  EXPECT_EQ(block_on(runtime,
                     [](auto context) -> Task<boost::asio::execution_context*> {
                       co_await sleep_for(1ms);
                       co_return context(co_await boost::asio::this_coro::executor);
                     }(context_of)),
            context_of(runtime.executor()));
}

// A wait of block_on's task that a task of the runtime completes goes on on the calling
// thread, in the waiting task, whatever the runtime's threads.
TEST(BlockOn, AWaitThatARuntimeTaskCompletesGoesOnOnTheCallingThread) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    Runtime runtime(threads);
    const auto waits = [](Runtime& runtime) -> Task<std::pair<std::thread::id, std::string>> {
      auto [reply, answer] = oneshot<int>();
      // The reply comes after the receive is queued (a short sleep), from a task of the runtime.
      JoinHandle<void> replying = spawn(runtime, [](OneshotSender<int> reply) -> Task<void> {
        co_await sleep_for(5ms);
        (void)std::move(reply).send(1);
      }(std::move(reply)));
      EXPECT_EQ((co_await answer.recv()).value(), 1);
      const std::string* frame = g_frame.get();
      std::pair<std::thread::id, std::string> seen{std::this_thread::get_id(), frame ? *frame : "none"};
      (void)co_await replying.join();
      co_return seen;
    };
    const auto seen = block_on(runtime, with_local(g_frame, std::string("waiter"), waits(runtime)));
    EXPECT_EQ(seen.first, std::this_thread::get_id()) << threads << " threads";
    EXPECT_EQ(seen.second, "waiter") << threads << " threads";
  }
}

TEST(BlockOn, ATickThatThrowsAbandonsTheTaskAtItsAwait) {
  Runtime runtime(2);
  auto [never, forever] = oneshot<int>();
  bool cleaned_up = false;
  int ticks = 0;
  try {
    block_on(
        runtime,
        [](OneshotReceiver<int> forever, bool& cleaned_up) -> Task<void> {
          struct Ending {
            bool& cleaned_up;
            ~Ending() { cleaned_up = true; }
          } ending{cleaned_up};
          (void)co_await forever.recv();
        }(std::move(forever), cleaned_up),
        1ms,
        [&] {
          if (++ticks == 3) throw std::runtime_error("KeyboardInterrupt");
        });
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "KeyboardInterrupt");
  }
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(cleaned_up);
}

TEST(BlockingPool, RunsCallsThatMayBlockAndGivesBackTheirOutcome) {
  Runtime runtime(1);
  auto [sender, receiver] = channel<int>(1);
  const int received = block_on(runtime, [](Sender<int> sender, Receiver<int>& receiver) -> Task<int> {
    // The pool's thread may block: here until the task sends.
    Task<std::optional<int>> blocked = spawn_blocking([&receiver] { return receiver.blocking_recv(); });
    co_await sleep_for(1ms);
    EXPECT_TRUE(co_await sender.send(7));
    co_return (co_await std::move(blocked)).value();
  }(std::move(sender), receiver));
  EXPECT_EQ(received, 7);
  EXPECT_EQ(panic_message([&] { block_on(runtime, spawn_blocking(runtime, []() -> int { panic("read failed"); })); }),
            "read failed");
  block_on(runtime, spawn_blocking(runtime, [] {}));
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(Runtime, AnIdleRuntimeSpendsNoProcessorTime) {
  Runtime runtime(8);
  block_on(runtime, spawn_blocking(runtime, [] {}));
  const double before = process_cpu_seconds();
  block_on(runtime, sleep_for(500ms), 100ms, [] {});
  EXPECT_LT(process_cpu_seconds() - before, 0.05);
}

}  // namespace
}  // namespace base::async
