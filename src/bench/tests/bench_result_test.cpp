#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/testing/panic_message.h"
#include "base/utf8.h"
#include "bench/bench_result.h"
#include "bench/bench_workload.h"

namespace bench {
namespace {

using base::testing::panic_message;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Statistics of `queries` queries of 10, 20, 30, ... us, over an inference phase of `total`
// with `wasted` of it spent elsewhere.
std::unique_ptr<BenchStats> finished_stats(BenchWorkload workload, uint64_t batch, uint64_t queries, Duration total,
                                           Duration wasted = Duration::zero()) {
  auto stats = std::make_unique<BenchStats>(workload, batch);
  const Instant t0 = Clock::now();
  stats->start_inference_phase(t0);
  InstantList starts, ends;
  for (uint64_t i = 0; i < queries; ++i) {
    starts.push_back({{i}, t0});
    ends.push_back({{i}, t0 + microseconds(10 * (i % 4 + 1))});
    stats->add_completed_request();
  }
  stats->add_wasted_time(wasted);
  stats->end_inference_phase(t0 + total);
  stats->record_elapsed_times(std::move(starts), std::move(ends));
  return stats;
}

TEST(BenchResult, LatencyReport) {
  const BenchResult result =
      BenchResult::from_stats(finished_stats(BenchWorkload::Latency, 1, 1000, milliseconds(3000), milliseconds(500)));
  EXPECT_EQ(result.total_num_queries(), 1000u);
  EXPECT_EQ(result.report_text(),
            std::string(70, '=') +
                "\nThis benchmark was executed with latency-workload which prioritizes latency of individual queries "
                "over throughput.\n1000 queries executed with batch size 1\nLatency stats are as follows\n"
                "QPS(Throughput): 400.00/s\n\nPer-query latency:\nMin latency (us)    : 10\n"
                "Max latency (us)    : 40\nMean latency (us)   : 25\n50th percentile (us): 30\n"
                "95th percentile (us): 40\n99th percentile (us): 40\n99.9th percentile (us): 40");
}

TEST(BenchResult, ThroughputReportEndsWithTheWorkersLine) {
  const BenchResult result =
      BenchResult::from_stats(finished_stats(BenchWorkload::Throughput, 4, 250, milliseconds(2)));
  EXPECT_EQ(result.total_num_queries(), 1000u);
  const std::string text = result.report_text();
  EXPECT_NE(text.find("\n1000 queries executed with batch size 4\nQPS(Throughput): 500000.00/s\n"
                      "Latency stats are as follows\n\nPer-query latency:\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(
      text.ends_with("\n99.9th percentile (us): 40\nIncreasing number of workers and io_threads will increase "
                     "throughout"))
      << text;
}

TEST(BenchResult, RateCountsSubMillisecondTime) {
  const struct {
    Duration net;
    double qps;
  } cases[] = {
      {milliseconds(2500), 4.0},
      {microseconds(500), 20000.0},
      {std::chrono::seconds(1) + nanoseconds(999'999), 10 / 1.000999999},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(BenchResult::from_stats(finished_stats(BenchWorkload::Latency, 1, 10, c.net)).qps(), c.qps);
  }
}

TEST(BenchResult, BrokenInvariantsStop) {
  EXPECT_EQ(
      panic_message([] {
        (void)BenchResult::from_stats(finished_stats(BenchWorkload::Latency, 1, 1, milliseconds(1), milliseconds(2)));
      }),
      "overflow when subtracting durations");
  EXPECT_EQ(panic_message([] {
              auto stats = finished_stats(BenchWorkload::Latency, 1, 2, milliseconds(1));
              stats->add_completed_request();
              (void)BenchResult::from_stats(std::move(stats));
            }),
            "assertion `left == right` failed\n  left: 3\n right: 2");
}

TEST(BenchResult, EmptyRunGivesZeros) {
  const BenchResult result = BenchResult::from_stats(finished_stats(BenchWorkload::Latency, 1, 0, milliseconds(1)));
  EXPECT_EQ(result.total_num_queries(), 0u);
  EXPECT_TRUE(result.report_text().ends_with(
      "Min latency (us)    : 0\nMax latency (us)    : 0\nMean latency (us)   : 0\n50th percentile (us): 0\n"
      "95th percentile (us): 0\n99th percentile (us): 0\n99.9th percentile (us): 0"));
}

TEST(BenchResultFile, CompactJsonInKeyOrder) {
  const BenchResult result =
      BenchResult::from_stats(finished_stats(BenchWorkload::Throughput, 2, 4, milliseconds(2750), milliseconds(250)));
  BenchResultFile file{{"/m/a \"b\".ir", "0123abcd"}, std::nullopt, "1.2.3", "abc1234", &result};
  EXPECT_EQ(*result_file_json(file),
            "{\"model_data\":{\"path\":\"/m/a \\\"b\\\".ir\",\"md5\":\"0123abcd\"},\"compiler_version\":null,"
            "\"hal_version\":\"1.2.3\",\"git_revision\":\"abc1234\",\"result\":{\"mode\":\"Throughput\","
            "\"total run time\":\"2500 ms\",\"total num queries\":8,\"batch size\":2,\"qps\":\"3.20/s\","
            "\"latency stats\":{\"min\":\"10 us\",\"max\":\"40 us\",\"mean\":\"25 us\",\"50th percentile\":\"30 us\","
            "\"95th percentile\":\"40 us\",\"99th percentile\":\"40 us\",\"99.9th percentile\":\"40 us\"}}}");
  file.compiler_version = "0.9 (rev: x built_at: y)";
  EXPECT_NE(result_file_json(file)->find("\"compiler_version\":\"0.9 (rev: x built_at: y)\","), std::string::npos);
  // Version texts come from other programs: bytes that are no UTF-8 become U+FFFD, and the
  // document stays valid.
  file.compiler_version = "0.9\xff";
  file.hal_version = "1.\xc3";
  const std::string lossy = *result_file_json(file);
  EXPECT_NE(lossy.find("\"compiler_version\":\"0.9\xef\xbf\xbd\",\"hal_version\":\"1.\xef\xbf\xbd\","),
            std::string::npos)
      << lossy;
  EXPECT_TRUE(base::is_valid_utf8(lossy));
  file.model_data.path = "/m/\xff.ir";
  auto refused = result_file_json(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
}

TEST(RunShell, TrimmedStandardOutputOnly) {
  EXPECT_EQ(*run_shell("printf '  one two\\n\\n'"), "one two");
  EXPECT_EQ(*run_shell("echo lost >&2; exit 3"), "");
  EXPECT_EQ(*run_shell("read line; echo \"[$line]\""), "[]");
}

TEST(BenchWorkload, ParseByPrefix) {
  const struct {
    const char* text;
    std::optional<BenchWorkload> workload;
  } cases[] = {
      {"", BenchWorkload::Latency},
      {"L", BenchWorkload::Latency},
      {"Latency", BenchWorkload::Latency},
      {"LAT", BenchWorkload::Latency},
      {"T", BenchWorkload::Throughput},
      {"thr", BenchWorkload::Throughput},
      {"THROUGHPUT", BenchWorkload::Throughput},
      {"through", BenchWorkload::Throughput},
      {"latency ", std::nullopt},
      {"throughputs", std::nullopt},
      {"latencies", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_workload(c.text);
    if (c.workload) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.workload) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error().display_text(), "invalid bench mode. please use either latency or throughput.");
    }
  }
}

TEST(BenchError, Texts) {
  EXPECT_EQ((BenchError{BenchErrorKind::SprinterError, 17}).display_text(), "sprinter error at #17");
  EXPECT_EQ((BenchError{BenchErrorKind::SprinterError, 17}).debug_text(), "SprinterError(17)");
  EXPECT_EQ(BenchError{BenchErrorKind::InvalidBatchSize}.display_text(), "batch size must be a positive integer");
  EXPECT_EQ(BenchError{BenchErrorKind::InvalidModel}.display_text(), "invalid model");
  EXPECT_EQ(BenchError{BenchErrorKind::InvalidModel}.debug_text(), "InvalidModel");
}

}  // namespace
}  // namespace bench
