#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "bench/loadgen.h"
#include "bench/loadgen_state.h"

namespace bench {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

std::shared_ptr<std::atomic<bool>> running_flag() { return std::make_shared<std::atomic<bool>>(true); }

// Records every batch it is given; fails the query at position `fail_at` (counting from 0)
// and sleeps `pause` in each query.
class RecordingBackend : public QueryBackend {
 public:
  explicit RecordingBackend(uint64_t fail_at = UINT64_MAX, microseconds pause = microseconds(0))
      : fail_at_(fail_at), pause_(pause) {}

  base::async::Task<bool> run_query(const WorkBatch& batch) override {
    if (pause_.count() > 0) co_await base::async::sleep_for(pause_);
    batches.push_back(batch);
    co_return batches.size() - 1 != fail_at_;
  }

  std::vector<WorkBatch> batches;

 private:
  uint64_t fail_at_;
  microseconds pause_;
};

struct Served {
  base::Result<std::string, base::Report> summary;
  base::Result<void, base::Report> consumer;
};

Served serve(Loadgen loadgen, QueryBackend& backend) {
  auto summary = loadgen.spawn();
  base::async::Runtime runtime(1);
  auto consumer = base::async::block_on(runtime, serve_queries(std::move(loadgen), backend));
  return {summary.get(), std::move(consumer)};
}

std::vector<uint64_t> ids_of(const std::vector<WorkBatch>& batches) {
  std::vector<uint64_t> ids;
  for (const WorkBatch& batch : batches) {
    for (const Work& work : batch) ids.push_back(work.id);
  }
  return ids;
}

TEST(Loadgen, DefaultExperimentHandsOutOneBatch) {
  RecordingBackend backend;
  Served served = serve(Loadgen({false, 1, Duration::zero()}, NoLimit{}, std::nullopt, 3, running_flag()), backend);
  ASSERT_TRUE(served.summary) << served.summary.error().message();
  ASSERT_TRUE(served.consumer);
  ASSERT_EQ(backend.batches.size(), 1u);
  EXPECT_EQ(ids_of(backend.batches), (std::vector<uint64_t>{0, 1, 2}));
  const std::string& text = *served.summary;
  EXPECT_TRUE(
      text.starts_with("Summary of workload generator:\n* Experiment config:\n  ExperimentConfig { until_fail: false, "
                       "min_query_count: 1, min_duration: 0ns }\n* Workload config:\n  NoLimit\n* Loadgen status:\n"
                       "  - experiment duration: "))
      << text;
  EXPECT_NE(text.find("\n  - submitted works: 3\n  - completed works: 3\n  - failed works: 0\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  - normal end: true")) << text;
}

TEST(Loadgen, InputIndicesCycleThroughOneShuffledOrder) {
  RecordingBackend backend;
  ASSERT_TRUE(
      serve(Loadgen({false, 12, Duration::zero()}, NoLimit{}, 4, std::nullopt, running_flag()), backend).summary);
  ASSERT_EQ(backend.batches.size(), 12u);
  std::vector<uint64_t> first;
  for (uint64_t i = 0; i < 4; ++i) first.push_back(backend.batches[i][0].input_index);
  std::vector<uint64_t> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<uint64_t>{0, 1, 2, 3}));
  for (uint64_t i = 4; i < 12; ++i) EXPECT_EQ(backend.batches[i][0].input_index, first[i % 4]) << i;
  // An input count of 0 counts as 1.
  RecordingBackend single;
  ASSERT_TRUE(serve(Loadgen({false, 3, Duration::zero()}, NoLimit{}, 0, std::nullopt, running_flag()), single).summary);
  for (const WorkBatch& batch : single.batches) EXPECT_EQ(batch[0].input_index, 0u);
  // A count far beyond the works handed out (a benchmark's min_query_count): the order is drawn
  // as far as the works reach, the indices distinct and below the count.
  constexpr uint64_t kHuge = uint64_t{1} << 62;
  RecordingBackend huge;
  ASSERT_TRUE(
      serve(Loadgen({false, 8, Duration::zero()}, NoLimit{}, kHuge, std::nullopt, running_flag()), huge).summary);
  ASSERT_EQ(huge.batches.size(), 8u);
  std::set<uint64_t> drawn;
  for (const WorkBatch& batch : huge.batches) {
    EXPECT_LT(batch[0].input_index, kHuge);
    drawn.insert(batch[0].input_index);
  }
  EXPECT_EQ(drawn.size(), 8u);
}

TEST(Loadgen, InputOrderDrawnFromTheFrontIsAPermutation) {
  InputOrder order(64);
  std::vector<uint64_t> values;
  for (uint64_t i = 0; i < 64; ++i) values.push_back(order.at(i));
  // Positions already drawn keep their values.
  for (uint64_t i = 0; i < 64; ++i) EXPECT_EQ(order.at(i), values[i]) << i;
  std::sort(values.begin(), values.end());
  for (uint64_t i = 0; i < 64; ++i) EXPECT_EQ(values[i], i);
}

// A failing query ends the experiment once the outstanding works are in, whatever the pacing;
// every work handed out is acknowledged exactly once and the run ends normally.
TEST(Loadgen, FailureAtQueryKEndsAfterTheDrain) {
  const struct {
    WorkloadConfig pacing;
    uint64_t fail_at;
  } cases[] = {
      {NoLimit{}, 0},
      {NoLimit{}, 7},
      {TargetQps{20000.0, Duration::zero()}, 5},
      {TargetQps{1e9, microseconds(200)}, 9},
      {FixedSleep{microseconds(50), Duration::zero()}, 4},
      {FixedSleep{microseconds(50), microseconds(300)}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_text(c.pacing) + " failing at " + std::to_string(c.fail_at));
    RecordingBackend backend(c.fail_at, microseconds(20));
    Served served = serve(Loadgen({true, 0, Duration::zero()}, c.pacing, std::nullopt, 2, running_flag()), backend);
    ASSERT_TRUE(served.summary) << served.summary.error().message();
    ASSERT_TRUE(served.consumer);
    EXPECT_EQ(backend.batches.size(), c.fail_at + 1);
    std::vector<uint64_t> ids = ids_of(backend.batches);
    for (uint64_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i);
    const std::string count = std::to_string(ids.size());
    EXPECT_NE(served.summary->find("\n  - submitted works: " + count + "\n  - completed works: " + count +
                                   "\n  - failed works: 2\n"),
              std::string::npos)
        << *served.summary;
    EXPECT_TRUE(served.summary->ends_with("normal end: true"));
  }
}

TEST(Loadgen, ClearedRunningFlagEndsAnUntilFailRun) {
  class StoppingBackend : public QueryBackend {
   public:
    explicit StoppingBackend(std::shared_ptr<std::atomic<bool>> flag) : running(std::move(flag)) {}
    base::async::Task<bool> run_query(const WorkBatch& batch) override {
      if (batch[0].id == 5) running->store(false);
      co_return true;
    }
    std::shared_ptr<std::atomic<bool>> running;
  };
  auto running = running_flag();
  StoppingBackend backend(running);
  Served served = serve(Loadgen({true, 0, Duration::zero()}, NoLimit{}, std::nullopt, std::nullopt, running), backend);
  ASSERT_TRUE(served.summary);
  EXPECT_NE(served.summary->find("submitted works: 6\n"), std::string::npos) << *served.summary;
}

TEST(Loadgen, PacedRunKeepsItsRate) {
  RecordingBackend backend;
  const auto started = Clock::now();
  ASSERT_TRUE(serve(Loadgen({false, 5, Duration::zero()}, TargetQps{500.0, Duration::zero()}, std::nullopt,
                            std::nullopt, running_flag()),
                    backend)
                  .summary);
  // The fifth submission waits until four completions are due at 500/s: at least 8 ms.
  EXPECT_GE(Clock::now() - started, milliseconds(8));
  EXPECT_EQ(backend.batches.size(), 5u);
}

TEST(Loadgen, ConsumersGoneEndsTheRunWithAnError) {
  std::future<base::Result<std::string, base::Report>> summary;
  {
    Loadgen loadgen({true, 0, Duration::zero()}, NoLimit{}, std::nullopt, std::nullopt, running_flag());
    summary = loadgen.spawn();
  }
  auto result = summary.get();
  ASSERT_FALSE(result);
  // The generator may hand its first batch over before the handle goes (the work channel has
  // room for one), and then finds the acknowledgements' channel closed instead.
  const std::string message = result.error().message();
  EXPECT_TRUE(message == "sending into a closed channel" || message == "receiving from an empty and closed channel")
      << message;
}

TEST(Loadgen, AFaultClosesTheChannelsAndIsTheThreadsResult) {
  // No batch of 2^63 works can be made: the consumer learns that no work comes, and the
  // generator's result is the fault.
  Loadgen loadgen({false, 1, Duration::zero()}, NoLimit{}, std::nullopt, uint64_t{1} << 63, running_flag());
  auto summary = loadgen.spawn();
  base::async::Runtime runtime(1);
  EXPECT_FALSE(base::async::block_on(runtime, loadgen.recv_works()));
  EXPECT_THROW((void)summary.get(), std::length_error);
  EXPECT_FALSE(loadgen.complete({WorkAck{0, true}}));
}

TEST(Loadgen, AcknowledgingAfterTheCloseFails) {
  Loadgen loadgen({false, 0, Duration::zero()}, NoLimit{}, std::nullopt, std::nullopt, running_flag());
  ASSERT_TRUE(loadgen.spawn().get());
  auto sent = loadgen.complete({WorkAck{0, true}});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "sending into a closed channel");
  base::async::Runtime runtime(1);
  EXPECT_FALSE(base::async::block_on(runtime, loadgen.recv_works()));
}

}  // namespace
}  // namespace bench
