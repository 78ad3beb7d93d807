// The benchmark engine's load generator driving a consumer that answers at once, in queries
// per second, beside the bare hand-off it is made of: a batch sent on a one-message channel
// from a thread of its own and its acknowledgement sent back on an unbounded channel, round
// trip after round trip. Both run 10000 queries per iteration, the producer on its own thread
// with a single-threaded runtime, the consumer on the benchmark's thread.
// Goal: at least 100k queries/s, and within 2x of the round trip.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/channel.h"
#include "base/async/task.h"
#include "bench/loadgen.h"

namespace {

using namespace base::async;

constexpr uint64_t kQueries = 10000;

class ZeroTimeBackend : public bench::QueryBackend {
 public:
  Task<bool> run_query(const bench::WorkBatch&) override { co_return true; }
};

void BM_LoadgenZeroTimeConsumer(benchmark::State& state) {
  Runtime runtime(1);
  ZeroTimeBackend backend;
  for (auto _ : state) {
    bench::Loadgen loadgen({false, kQueries, bench::Duration::zero()}, bench::NoLimit{}, std::nullopt, std::nullopt,
                           std::make_shared<std::atomic<bool>>(true));
    auto summary = loadgen.spawn();
    auto served = block_on(runtime, bench::serve_queries(std::move(loadgen), backend));
    if (!served || !summary.get()) state.SkipWithError("the load generator failed");
  }
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(kQueries * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadgenZeroTimeConsumer)->UseRealTime()->Unit(benchmark::kMillisecond);

Task<void> produce(Sender<bench::WorkBatch> works, Receiver<bench::AckMessage> acks) {
  for (uint64_t id = 0; id < kQueries; ++id) {
    bench::WorkBatch batch(1, bench::Work{id, 0});
    (void)co_await works.send(std::move(batch));
    (void)co_await acks.recv();
  }
}

Task<void> consume(Receiver<bench::WorkBatch> works, UnboundedSender<bench::AckMessage> acks) {
  while (std::optional<bench::WorkBatch> batch = co_await works.recv()) {
    bench::AckMessage ack(1, bench::WorkAck{batch->front().id, true});
    (void)acks.send(std::move(ack));
  }
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  Runtime runtime(1);
  for (auto _ : state) {
    auto [works, work_inbox] = channel<bench::WorkBatch>(1);
    auto [acks, ack_inbox] = unbounded_channel<bench::AckMessage>();
    auto producing = std::async(std::launch::async, [works = std::move(works), acks = std::move(ack_inbox)]() mutable {
      Runtime own(1);
      block_on(own, produce(std::move(works), std::move(acks)));
    });
    block_on(runtime, consume(std::move(work_inbox), std::move(acks)));
    producing.get();
  }
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(kQueries * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChannelRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
