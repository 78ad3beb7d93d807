#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "base/testing/panic_message.h"
#include "bench/bench_stats.h"
#include "bench/latency_stats.h"

namespace bench {
namespace {

using base::testing::panic_message;
using std::chrono::nanoseconds;

std::vector<uint64_t> one_to(uint64_t n) {
  std::vector<uint64_t> values(n);
  std::iota(values.begin(), values.end(), uint64_t{1});
  return values;
}

TEST(LatencyStats, MinMaxMeanAndPercentileRanks) {
  const struct {
    std::vector<uint64_t> latencies;
    uint64_t min, max, mean, p50, p95, p99, p999;
  } cases[] = {
      {{40, 10, 30, 20}, 10, 40, 25, 30, 40, 40, 40},
      {{7}, 7, 7, 7, 7, 7, 7, 7},
      {{1, 2}, 1, 2, 1, 2, 2, 2, 2},
      {{3, 1, 2}, 1, 3, 2, 3, 3, 3, 3},
      {one_to(20), 1, 20, 10, 11, 20, 20, 20},
      {one_to(100), 1, 100, 50, 51, 96, 100, 100},
      {one_to(10000), 1, 10000, 5000, 5001, 9501, 9901, 9992},
      {{}, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latencies.size());
    const LatencyStats stats = LatencyStats::from_latencies(c.latencies);
    EXPECT_EQ(stats.min, c.min);
    EXPECT_EQ(stats.max, c.max);
    EXPECT_EQ(stats.mean, c.mean);
    EXPECT_EQ(stats.percentiles.at("50"), c.p50);
    EXPECT_EQ(stats.percentiles.at("95"), c.p95);
    EXPECT_EQ(stats.percentiles.at("99"), c.p99);
    EXPECT_EQ(stats.percentiles.at("99.9"), c.p999);
  }
}

TEST(LatencyStats, PercentileIndexOfThousandSortedLatencies) {
  std::vector<uint64_t> sorted(1000);
  std::iota(sorted.begin(), sorted.end(), uint64_t{0});
  const PercentileTable table = latency_percentiles(kReportedPercentiles, sorted);
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.at("50"), 500u);
  EXPECT_EQ(table.at("95"), 950u);
  EXPECT_EQ(table.at("99"), 990u);
  EXPECT_EQ(table.at("99.9"), 999u);
  // One entry per percentile text, whatever the list repeats; negative and NaN percentiles
  // take index 0.
  const double asked[] = {50.0, 99.9, 50.0, -5.0, std::nan("")};
  const PercentileTable repeated = latency_percentiles(asked, sorted);
  EXPECT_EQ(repeated.size(), 4u);
  EXPECT_EQ(repeated.at("50"), 500u);
  EXPECT_EQ(repeated.at("-5"), 0u);
  EXPECT_EQ(repeated.at("NaN"), 0u);
}

TEST(LatencyStats, MeanOfHugeLatenciesDoesNotWrap) {
  const uint64_t big = uint64_t{1} << 63;
  EXPECT_EQ(LatencyStats::from_latencies({big, big, big}).mean, big);
}

TEST(ElapsedTime, MicrosTruncateAndEndsOnce) {
  const Instant t0 = Clock::now();
  ElapsedTime time = ElapsedTime::started_at(t0);
  EXPECT_EQ(panic_message([&] { (void)time.as_micros(); }), "ElapsedTime::as_micros() is called before end()");
  time.end(t0 + std::chrono::seconds(1) + nanoseconds(999'999));
  EXPECT_EQ(time.as_micros(), 1'000'999u);
  EXPECT_EQ(panic_message([&] { time.end(t0); }), "ElapsedTime::end() is called twice");
  ElapsedTime short_time = ElapsedTime::started_at(t0);
  short_time.end(t0 + nanoseconds(999));
  EXPECT_EQ(short_time.as_micros(), 0u);
  ElapsedTime backwards = ElapsedTime::started_at(t0);
  EXPECT_EQ(backwards.end(t0 - nanoseconds(5)), Duration::zero());
}

TEST(BenchStats, RecordElapsedTimesPairsStartsWithEnds) {
  const Instant t0 = Clock::now();
  BenchStats stats(BenchWorkload::Throughput, std::nullopt);
  EXPECT_EQ(stats.batch_size(), 1u);
  stats.record_elapsed_times({{{1}, t0}, {{2, 3}, t0 + nanoseconds(1'000)}},
                             {{{2, 3}, t0 + nanoseconds(7'500)}, {{1}, t0 + nanoseconds(9'000)}});
  ASSERT_EQ(stats.elapsed_times().size(), 2u);
  EXPECT_EQ(stats.elapsed_times().at({2, 3}).as_micros(), 6u);
  EXPECT_EQ(stats.elapsed_times().at({1}).as_micros(), 9u);
}

TEST(BenchStats, RepeatedStartKeepsTheLaterAndAnEarlyEndGivesZero) {
  const Instant t0 = Clock::now();
  BenchStats stats(BenchWorkload::Throughput, std::nullopt);
  // Three starts of two keys cannot pair with three ends: the last end repeats {1} and stops.
  EXPECT_EQ(panic_message([&] {
              stats.record_elapsed_times({{{1}, t0}, {{1}, t0 + nanoseconds(4'000)}, {{4}, t0 + nanoseconds(10'000)}},
                                         {{{4}, t0}, {{1}, t0 + nanoseconds(9'000)}, {{1}, t0}});
            }),
            "ElapsedTime::end() is called twice");
  EXPECT_EQ(stats.elapsed_times().at({1}).as_micros(), 5u);
  EXPECT_EQ(stats.elapsed_times().at({4}).as_micros(), 0u);
}

TEST(BenchStats, RecordElapsedTimesBrokenInvariantsStop) {
  const Instant t0 = Clock::now();
  EXPECT_EQ(panic_message([&] {
              BenchStats stats(BenchWorkload::Latency, 4);
              stats.record_elapsed_times({{{1}, t0}}, {});
            }),
            "assertion `left == right` failed\n  left: 1\n right: 0");
  EXPECT_EQ(panic_message([&] {
              BenchStats stats(BenchWorkload::Latency, 4);
              stats.record_elapsed_times({{{1}, t0}}, {{{2}, t0}});
            }),
            "elapsed time must exist");
  EXPECT_EQ(panic_message([&] {
              BenchStats stats(BenchWorkload::Latency, 4);
              stats.record_elapsed_times({{{1}, t0}, {{2}, t0}}, {{{1}, t0}, {{1}, t0}});
            }),
            "ElapsedTime::end() is called twice");
  EXPECT_EQ(panic_message([] { (void)BenchStats(BenchWorkload::Latency, 4).total_inference_time(); }),
            "total_inference_time() is called before end_inference_phase()");
}

TEST(BenchStats, CountersAndInferencePhase) {
  const Instant t0 = Clock::now();
  BenchStats stats(BenchWorkload::Latency, 4);
  EXPECT_EQ(stats.batch_size(), 4u);
  stats.start_inference_phase(t0);
  stats.add_wasted_time(nanoseconds(600'000'000));
  stats.add_wasted_time(nanoseconds(700'000'000));
  stats.add_completed_request();
  stats.mark_failure();
  stats.end_inference_phase(t0 + std::chrono::seconds(3));
  EXPECT_EQ(stats.total_inference_time(), std::chrono::seconds(3));
  EXPECT_EQ(stats.wasted_time(), nanoseconds(1'300'000'000));
  EXPECT_EQ(stats.completed_request_count(), 1u);
  EXPECT_TRUE(stats.failure());
  EXPECT_EQ(panic_message([&] { stats.end_inference_phase(); }), "ElapsedTime::end() is called twice");
  EXPECT_EQ(panic_message([&] { stats.add_wasted_time(Duration::max()); }), "overflow when adding durations");
}

}  // namespace
}  // namespace bench
