/*
 * Checks the guards that announce the engine's termination when a panic unwinds the scope holding
 * them. The engine guard is tested alone, once leaving its scope normally and once through a
 * panic. The frontend guard is tested inside a spawned task, where it also has to close the
 * request channel and wake a sender blocked on it.
 */
#include "generator/termination_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/panic.h"
#include "generator/tests/event_recorder.h"

namespace generator {
namespace {

using base::async::JoinHandle;
using base::async::Sender;
using base::async::Task;

const std::string kTerminated = "Velmora LLM Engine terminated - pending/subsequent requests will fail";

TEST(TerminationGuard, SchedulerLoopLogsOnlyWhenAFaultUnwindsIt) {
  const test::RecordedEvents events;
  { const EngineTerminationGuard returned; }
  EXPECT_TRUE(events.lines().empty());
  try {
    const EngineTerminationGuard guard;
    base::panic("broken invariant");
  } catch (const base::Panic&) {
  }
  EXPECT_EQ(events.lines(), std::vector<std::string>{"ERROR velmora_generator::scheduler::generator: " + kTerminated});
}

// The sender is taken by value so that it lives in the coroutine frame while the send is
// suspended.
Task<bool> send_one(Sender<int> requests, int value) { co_return static_cast<bool>(co_await requests.send(value)); }

Task<void> generation_task(Sender<int> requests, bool fails) {
  // The guard lives in the coroutine frame, so its destructor runs on the normal return and on the
  // panic alike.
  const FrontendTerminationGuard<int> guard(std::move(requests));
  if (fails) base::panic("a sample's broken invariant");
  co_return;
}

TEST(TerminationGuard, AFailingGenerationTaskClosesTheRequestChannel) {
  base::async::Runtime runtime(2);
  // With capacity 1, the value queued next fills the channel and makes a later send wait.
  auto [requests, inbox] = base::async::channel<int>(1);
  ASSERT_TRUE(requests.try_send(1));
  const test::RecordedEvents events;

  EXPECT_TRUE(base::async::block_on(runtime, spawn(runtime, generation_task(requests, false)).join()));
  EXPECT_FALSE(requests.is_closed());
  EXPECT_TRUE(events.lines().empty());

  // A sender waits on the full channel until the failing task's guard wakes it.
  JoinHandle<bool> waiting = spawn(runtime, send_one(requests, 2));
  // Gives the spawned send time to start waiting before the guard closes the channel.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto failed = base::async::block_on(runtime, spawn(runtime, generation_task(requests, true)).join());
  // The panic comes back through the join as an error, with its message intact.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "a sample's broken invariant");
  EXPECT_EQ(base::async::block_on(runtime, waiting.join()).value(), false);
  EXPECT_TRUE(requests.is_closed());
  EXPECT_FALSE(requests.try_send(3));
  EXPECT_EQ(events.lines(), std::vector<std::string>{"ERROR velmora_generator::frontend: " + kTerminated});
  // What was queued before the close is still delivered.
  EXPECT_EQ(inbox.try_recv().value(), 1);
}

}  // namespace
}  // namespace generator
