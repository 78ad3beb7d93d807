// A co_await whose value is there (or whose primitive is closed) goes on at once, without a
// round through the task's executor; one that waits still suspends. A step queued on the
// executor just before the await shows which: it runs first only when the await suspended.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/semaphore.h"
#include "base/async/task.h"
#include "base/tests/async_probe.h"

namespace base::async {
namespace {

using testing::show;

std::string show(const std::string& text) { return text; }

Task<std::string> woken(Task<void> wait) {
  co_await std::move(wait);
  co_return "woken";
}

// Queues `step` on the task's executor, then awaits `wait` (not started before its co_await).
// "at once" when the await ended before the step ran, "waited" otherwise; then the value.
template <class Wait>
Task<std::string> await_after_step(std::function<void()> step, Wait wait) {
  bool stepped = false;
  // Named before use: see "Note: awaited temporaries" in base/async/task.h.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  boost::asio::post(executor, [&] {
    stepped = true;
    step();
  });
  auto value = co_await std::move(wait);
  const bool at_once = !stepped;
  // The step refers to this frame: it runs before the frame goes.
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  co_return fmt::format("{} {}", at_once ? "at once" : "waited", show(value));
}

// With `waiting`, wait_recv(), which never looks first: it suspends also when the value is
// there, with the same outcome as recv().
template <bool waiting>
Task<std::string> oneshot_case(const std::string& state) {
  auto [sender, receiver] = oneshot<int>();
  std::optional<OneshotSender<int>> held(std::move(sender));
  if (state == "sent") (void)std::move(*std::exchange(held, std::nullopt)).send(1);
  if (state == "dropped") held.reset();
  auto receiving = waiting ? receiver.wait_recv() : receiver.recv();
  const auto step = [&] {
    if (held) (void)std::move(*held).send(2);
  };
  co_return co_await await_after_step(step, std::move(receiving));
}

Task<std::string> recv_case(const std::string& state) {
  auto [sender, receiver] = channel<int>(1);
  std::optional<Sender<int>> held(std::move(sender));
  if (state == "buffered") (void)held->try_send(1);
  if (state == "closed") held.reset();
  auto receiving = receiver.recv();
  const auto step = [&] {
    if (held) (void)held->try_send(2);
  };
  co_return co_await await_after_step(step, std::move(receiving));
}

Task<std::string> send_case(const std::string& state) {
  auto [sender, receiver] = channel<int>(1);
  if (state == "full") (void)sender.try_send(1);
  if (state == "closed") receiver.close();
  auto sending = sender.send(3);
  co_return co_await await_after_step([&] { (void)receiver.try_recv(); }, std::move(sending));
}

Task<std::string> acquire_case(const std::string& state) {
  Semaphore semaphore(2);
  std::optional<Permits> held;
  if (state == "held") held = semaphore.try_acquire(2);
  if (state == "closed") semaphore.close();
  auto acquiring = semaphore.acquire(2);
  co_return co_await await_after_step([&] { held.reset(); }, std::move(acquiring));
}

Task<std::string> notify_case(const std::string& state) {
  Notify notify;
  if (state == "permit") notify.notify_one();
  co_return co_await await_after_step([&] { notify.notify_one(); }, woken(notify.wait()));
}

TEST(AsyncReady, AWaitWithItsValueThereGoesOnAtOnce) {
  struct Case {
    std::function<Task<std::string>(const std::string&)> run;
    const char* state;
    const char* expected;
  };
  const Case cases[] = {
      {oneshot_case<false>, "sent", "at once 1"},
      {oneshot_case<false>, "empty", "waited 2"},
      {oneshot_case<false>, "dropped", "at once RecvError(())"},
      {oneshot_case<true>, "sent", "waited 1"},
      {oneshot_case<true>, "empty", "waited 2"},
      {oneshot_case<true>, "dropped", "waited RecvError(())"},
      {recv_case, "buffered", "at once 1"},
      {recv_case, "empty", "waited 2"},
      {recv_case, "closed", "at once end"},
      {send_case, "room", "at once sent"},
      {send_case, "full", "waited sent"},
      {send_case, "closed", "at once SendError(3)"},
      {acquire_case, "free", "at once 2 permits"},
      {acquire_case, "held", "waited 2 permits"},
      {acquire_case, "closed", "at once AcquireError(())"},
      {notify_case, "permit", "at once woken"},
      {notify_case, "none", "waited woken"},
  };
  Runtime runtime(1);
  for (const Case& c : cases) EXPECT_EQ(block_on(runtime, c.run(c.state)), c.expected) << c.state;
}

// A task whose awaits are always ready still lets the other steps of its thread run now and
// then (and so sees an abort).
Task<bool> step_runs_among_ready_awaits() {
  auto stepped = std::make_shared<bool>(false);
  // Named before use: see "Note: awaited temporaries" in base/async/task.h.
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  boost::asio::post(executor, [stepped] { *stepped = true; });
  auto [sender, receiver] = unbounded_channel<int>();
  for (int i = 0; i < 1000 && !*stepped; ++i) {
    (void)sender.send(i);
    (void)co_await receiver.recv();
  }
  co_return *stepped;
}

TEST(AsyncReady, ATaskWhoseAwaitsAreAlwaysReadyStillYields) {
  Runtime runtime(1);
  EXPECT_TRUE(block_on(runtime, step_runs_among_ready_awaits()));
}

// Ready awaits go on in the coroutine: a long run of them does not nest on the stack.
Task<int64_t> drain(int count) {
  auto [sender, receiver] = unbounded_channel<int>();
  for (int i = 0; i < count; ++i) (void)sender.send(i);
  int64_t sum = 0;
  for (int i = 0; i < count; ++i) sum += *co_await receiver.recv();
  co_return sum;
}

TEST(AsyncReady, ALongRunOfReadyAwaitsKeepsTheStackFlat) {
  Runtime runtime(1);
  constexpr int kCount = 200000;
  EXPECT_EQ(block_on(runtime, drain(kCount)), int64_t{kCount} / 2 * (kCount - 1));
}

}  // namespace
}  // namespace base::async
