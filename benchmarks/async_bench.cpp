// The task runtime's hand-offs in ns per round trip, beside two threads that hand an int
// back and forth under a std::mutex and std::condition_variable (the baseline):
//   - channel ping-pong between two tasks on two threads, and on one thread;
//   - a one-shot round trip as device calls make it: a request carrying its reply slot
//     goes through a channel, the reply comes back on the one-shot (to a task, and to a
//     plain thread that blocks);
// and the cost of spawning and joining a task beside creating and joining a std::thread;
//   - a server that answers many waiting tasks at once, each of which asks again at once (as a
//     scheduler answers the samples of a step), per answered task: each answer handed to the
//     event loop on its own, beside the answers gathered in a WakeBatch and the woken tasks run
//     on the server's thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/async/channel.h"
#include "base/async/oneshot.h"
#include "base/async/task.h"
#include "base/async/wake_batch.h"

namespace {

using namespace base::async;

// The baseline: a one-slot mailbox per direction, guarded by a mutex, waited on with a
// condition variable.
class Mailbox {
 public:
  void put(int value) {
    {
      std::lock_guard lock(mutex_);
      value_ = value;
    }
    ready_.notify_one();
  }
  int take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    const int value = *value_;
    value_.reset();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<int> value_;
};

void BM_MutexCondvarHandOff(benchmark::State& state) {
  Mailbox to, from;
  std::thread echo([&] {
    for (int value; (value = to.take()) >= 0;) from.put(value);
  });
  for (auto _ : state) {
    to.put(1);
    benchmark::DoNotOptimize(from.take());
  }
  to.put(-1);
  echo.join();
}
BENCHMARK(BM_MutexCondvarHandOff)->UseRealTime();

Task<void> echo(Receiver<int> requests, Sender<int> replies) {
  while (std::optional<int> value = co_await requests.recv()) {
    if (!co_await replies.send(*value)) break;
  }
}

Task<void> ping(benchmark::State& state, Sender<int> requests, Receiver<int> replies) {
  for (auto _ : state) {
    (void)co_await requests.send(1);
    benchmark::DoNotOptimize(co_await replies.recv());
  }
}

// The pinging task runs on the benchmark's thread (block_on), the echo on the runtime's.
void BM_ChannelPingPong(benchmark::State& state) {
  Runtime runtime(1);
  auto [requests, inbox] = channel<int>(1);
  auto [replies, outbox] = channel<int>(1);
  JoinHandle<void> echoing = spawn(runtime, echo(std::move(inbox), std::move(replies)));
  block_on(runtime, ping(state, std::move(requests), std::move(outbox)));
  (void)block_on(runtime, echoing.join());
}
BENCHMARK(BM_ChannelPingPong)->UseRealTime();

// Both tasks on the one thread of a single-threaded runtime.
void BM_ChannelPingPongOneThread(benchmark::State& state) {
  Runtime runtime(1);
  auto [requests, inbox] = channel<int>(1);
  auto [replies, outbox] = channel<int>(1);
  JoinHandle<void> echoing = spawn(runtime, echo(std::move(inbox), std::move(replies)));
  (void)block_on(runtime, spawn(runtime, ping(state, std::move(requests), std::move(outbox))).join());
  (void)block_on(runtime, echoing.join());
}
BENCHMARK(BM_ChannelPingPongOneThread)->UseRealTime();

using Request = OneshotSender<int>;

Task<void> serve(Receiver<Request> requests) {
  while (std::optional<Request> request = co_await requests.recv()) (void)std::move(*request).send(1);
}

Task<void> call(benchmark::State& state, Sender<Request> requests) {
  for (auto _ : state) {
    auto [reply, answer] = oneshot<int>();
    (void)co_await requests.send(std::move(reply));
    benchmark::DoNotOptimize(co_await answer.recv());
  }
}

void BM_OneshotRoundTrip(benchmark::State& state) {
  Runtime runtime(1);
  auto [requests, inbox] = channel<Request>(16);
  JoinHandle<void> serving = spawn(runtime, serve(std::move(inbox)));
  block_on(runtime, call(state, std::move(requests)));
  (void)block_on(runtime, serving.join());
}
BENCHMARK(BM_OneshotRoundTrip)->UseRealTime();

// The server is a plain thread that blocks on the channel, as a device worker.
void BM_OneshotRoundTripToAThread(benchmark::State& state) {
  Runtime runtime(1);
  auto [requests, inbox] = channel<Request>(16);
  std::thread worker([inbox = std::move(inbox)]() mutable {
    while (std::optional<Request> request = inbox.blocking_recv()) (void)std::move(*request).send(1);
  });
  block_on(runtime, call(state, std::move(requests)));
  worker.join();
}
BENCHMARK(BM_OneshotRoundTripToAThread)->UseRealTime();

struct Ask {
  int round = 0;
  OneshotSender<int> reply;
};

Task<void> asker(Sender<Ask> requests, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    auto [reply, answer] = oneshot<int>();
    Ask ask{round, std::move(reply)};
    auto sending = requests.send(std::move(ask));
    if (!co_await std::move(sending)) co_return;
    auto receiving = answer.recv();
    if (!co_await std::move(receiving)) co_return;
  }
}

// Collects one request of every asker, then answers them all, round after round.
Task<void> answer_rounds(Receiver<Ask> inbox, int askers, int rounds, bool batched) {
  std::vector<Ask> asks;
  for (int round = 0; round < rounds; ++round) {
    while (asks.size() < static_cast<std::size_t>(askers)) {
      std::optional<Ask> next = co_await inbox.recv();
      if (!next) co_return;
      asks.push_back(std::move(*next));
    }
    std::optional<WakeBatch> woken;
    if (batched) woken.emplace(16);
    for (Ask& ask : asks) (void)std::move(ask.reply).send(ask.round);
    asks.clear();
    if (woken) woken->run_here(std::chrono::milliseconds(1));
  }
}

Task<void> fan_out(int askers, int rounds, bool batched) {
  auto [requests, inbox] = channel<Ask>(static_cast<std::size_t>(askers));
  std::vector<JoinHandle<void>> asking;
  for (int i = 0; i < askers; ++i) asking.push_back(spawn(asker(requests, rounds)));
  co_await spawn(answer_rounds(std::move(inbox), askers, rounds, batched)).join();
  for (const JoinHandle<void>& handle : asking) (void)co_await handle.join();
}

// Arguments: the askers, and 1 for the WakeBatch. Items: answered asks.
void BM_FanOutRounds(benchmark::State& state) {
  constexpr int kRounds = 50;
  Runtime runtime(8);
  const int askers = static_cast<int>(state.range(0));
  for (auto _ : state) block_on(runtime, fan_out(askers, kRounds, state.range(1) != 0));
  state.SetItemsProcessed(state.iterations() * askers * kRounds);
}
BENCHMARK(BM_FanOutRounds)->ArgsProduct({{8, 128}, {0, 1}})->UseRealTime();

Task<int> nothing() { co_return 1; }

Task<void> spawn_and_join(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(co_await spawn(nothing()).join());
}

void BM_TaskSpawnJoin(benchmark::State& state) {
  Runtime runtime(2);
  block_on(runtime, spawn_and_join(state));
}
BENCHMARK(BM_TaskSpawnJoin)->UseRealTime();

// A blocking caller's round: a task that ends at once, run to its end on the calling thread.
void BM_BlockOnReadyTask(benchmark::State& state) {
  Runtime runtime(1);
  for (auto _ : state) benchmark::DoNotOptimize(block_on(runtime, nothing()));
}
BENCHMARK(BM_BlockOnReadyTask)->UseRealTime();

void BM_ThreadCreateJoin(benchmark::State& state) {
  for (auto _ : state) std::thread([] { benchmark::ClobberMemory(); }).join();
}
BENCHMARK(BM_ThreadCreateJoin)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
