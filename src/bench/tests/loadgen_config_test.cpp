#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "base/testing/panic_message.h"
#include "bench/bench_clock.h"
#include "bench/loadgen_config.h"

namespace bench {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::string decision_text(const PacingDecision& decision) {
  if (std::holds_alternative<SubmitNow>(decision)) return "SubmitNow";
  if (std::holds_alternative<WaitForAck>(decision)) return "WaitForAck";
  return "SleepFor " + std::to_string(std::get<SleepFor>(decision).duration.count()) + "ns";
}

TEST(LoadgenConfig, PrintedForms) {
  EXPECT_EQ(debug_text(ExperimentConfig{false, 1, Duration::zero()}),
            "ExperimentConfig { until_fail: false, min_query_count: 1, min_duration: 0ns }");
  EXPECT_EQ(debug_text(ExperimentConfig{true, 0, milliseconds(1)}),
            "ExperimentConfig { until_fail: true, min_query_count: 0, min_duration: 1ms }");
  EXPECT_EQ(debug_text(WorkloadConfig(NoLimit{})), "NoLimit");
  EXPECT_EQ(debug_text(WorkloadConfig(TargetQps{100.0, Duration::zero()})), "TargetQps(100.0, 0ns)");
  EXPECT_EQ(debug_text(WorkloadConfig(TargetRatio{0.5, std::chrono::seconds(2)})), "TargetRatio(0.5, 2s)");
  EXPECT_EQ(debug_text(WorkloadConfig(FixedSleep{milliseconds(1500), milliseconds(250)})), "FixedSleep(1.5s, 250ms)");
}

TEST(LoadgenConfig, FromOptionsAllowsAtMostOnePacing) {
  const auto qps = std::optional<double>(10.0);
  const auto ratio = std::optional<double>(0.5);
  const auto sleep = std::optional<Duration>(milliseconds(1));
  const auto active = std::optional<Duration>(milliseconds(2));
  EXPECT_EQ(debug_text(*workload_from_options({}, {}, {}, {})), "NoLimit");
  EXPECT_EQ(debug_text(*workload_from_options({}, {}, {}, active)), "NoLimit");
  EXPECT_EQ(debug_text(*workload_from_options(qps, {}, {}, active)), "TargetQps(10.0, 2ms)");
  EXPECT_EQ(debug_text(*workload_from_options({}, ratio, {}, {})), "TargetRatio(0.5, 0ns)");
  EXPECT_EQ(debug_text(*workload_from_options({}, {}, sleep, active)), "FixedSleep(1ms, 2ms)");
  const struct {
    std::optional<double> qps, ratio;
    std::optional<Duration> sleep;
  } conflicts[] = {{qps, ratio, {}}, {qps, {}, sleep}, {{}, ratio, sleep}, {qps, ratio, sleep}};
  for (const auto& c : conflicts) {
    auto result = workload_from_options(c.qps, c.ratio, c.sleep, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "only one or none of target-qps, target-ratio or sleep-time-us should be specified");
  }
}

// A status in an open active period that began with the loop, `elapsed` after its begin.
struct PacingCase {
  WorkloadConfig config;
  uint64_t submitted, completed;
  Duration elapsed;
  bool active;
  std::string expected;
};

TEST(Pacer, Decisions) {
  const Duration zero = Duration::zero();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const PacingCase cases[] = {
      {NoLimit{}, 3, 0, milliseconds(5), true, "SubmitNow"},
      {TargetQps{10.0, zero}, 5, 5, milliseconds(200), true, "SleepFor 300000000ns"},
      {TargetQps{10.0, zero}, 6, 5, milliseconds(200), true, "WaitForAck"},
      {TargetQps{10.0, zero}, 5, 5, milliseconds(200), false, "SubmitNow"},
      {TargetQps{10.0, milliseconds(500)}, 5, 5, milliseconds(200), true, "SubmitNow"},
      {TargetQps{10.0, zero}, 9, 5, milliseconds(600), true, "SubmitNow"},  // behind the rate
      {TargetQps{0.0, zero}, 5, 5, milliseconds(200), true, "SubmitNow"},
      {TargetQps{-1.0, zero}, 5, 5, milliseconds(200), true, "SubmitNow"},
      {TargetQps{nan, zero}, 5, 5, milliseconds(200), true, "SubmitNow"},
      // 200 ms active of 200 ms: a ratio of one half asks for 200 ms more wall time.
      {TargetRatio{0.5, zero}, 5, 5, milliseconds(200), true, "SleepFor 200000000ns"},
      {TargetRatio{0.5, zero}, 6, 5, milliseconds(200), true, "WaitForAck"},
      {TargetRatio{0.0, zero}, 5, 5, milliseconds(200), true, "SubmitNow"},
      {FixedSleep{milliseconds(1), zero}, 5, 5, milliseconds(200), true, "SleepFor 1000000ns"},
      {FixedSleep{milliseconds(1), zero}, 6, 5, milliseconds(200), true, "WaitForAck"},
      {FixedSleep{milliseconds(1), milliseconds(300)}, 6, 5, milliseconds(200), true, "SubmitNow"},
      {FixedSleep{milliseconds(1), zero}, 5, 5, milliseconds(200), false, "SubmitNow"},
  };
  const Instant begin = Clock::now();
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(debug_text(c.config) + " elapsed " + std::to_string(c.elapsed.count()));
    LoadgenStatus status;
    status.begin = begin;
    if (c.active) status.active_since = begin;
    status.submitted = c.submitted;
    status.completed = c.completed;
    EXPECT_EQ(decision_text(Pacer(c.config).decide(status, begin + c.elapsed)), c.expected);
  }
}

TEST(Pacer, PauseBeyondADurationStops) {
  LoadgenStatus status;
  status.begin = status.active_since = Clock::now();
  status.submitted = status.completed = 1;
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)Pacer(TargetQps{1e-30, Duration::zero()}).decide(status, *status.begin); }),
            "cannot convert float seconds to Duration: value is either too big or NaN");
}

TEST(DurationFromSeconds, RoundsOnceToTheNearestNanosecond) {
  const struct {
    double seconds;
    int64_t nanos;
  } cases[] = {
      {0.3, 300'000'000},
      {1e-10, 0},
      {5e-10, 1},  // a little above half a nanosecond
      {1.5e-9, 1},  // a little below 1.5 ns
      {2.5e-9, 3},
      {1.0 / 1024, 976'562},  // exactly 976562.5 ns: the even neighbour
      {3.0 / 1024, 2'929'688},
      {284564.93851389852, 284'564'938'513'899},
      {332647155.19286436, 332'647'155'192'864'358},
      {-1.0, 0},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_from_seconds(c.seconds).count(), c.nanos) << c.seconds;
}

TEST(ExperimentContinues, EndConditions) {
  const Instant begin = Clock::now();
  const struct {
    ExperimentConfig config;
    uint64_t submitted, failed;
    Duration elapsed;
    bool running, continues;
  } cases[] = {
      {{false, 0, Duration::zero()}, 0, 0, Duration::zero(), true, false},
      {{false, 1, Duration::zero()}, 0, 0, Duration::zero(), true, true},
      {{false, 1, Duration::zero()}, 1, 0, Duration::zero(), true, false},
      {{false, 1, milliseconds(10)}, 1, 0, milliseconds(5), true, true},
      {{false, 1, milliseconds(10)}, 1, 0, milliseconds(10), true, false},
      {{true, 0, Duration::zero()}, 100, 0, std::chrono::hours(1), true, true},
      {{true, 0, Duration::zero()}, 100, 1, Duration::zero(), true, false},
      {{false, 10, Duration::zero()}, 1, 1, Duration::zero(), true, false},
      {{true, 0, Duration::zero()}, 0, 0, Duration::zero(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_text(c.config) + " submitted " + std::to_string(c.submitted));
    LoadgenStatus status;
    status.begin = begin;
    status.submitted = c.submitted;
    status.failed = c.failed;
    status.running->store(c.running);
    EXPECT_EQ(experiment_continues(c.config, status, begin + c.elapsed), c.continues);
  }
}

TEST(LoadgenStatus, Texts) {
  LoadgenStatus status;
  EXPECT_EQ(status_text(status), "Loadgen did not begin yet");
  status.begin = Clock::now();
  EXPECT_EQ(status_text(status), "Loadgen did not end yet");
  status.end = status.begin;
  EXPECT_EQ(status_text(status),
            "\n  - experiment duration: 0ns\n  - submitted works: 0\n  - completed works: 0\n  - failed works: 0"
            "\n  - qps: NaN\n  - active duration: 0ns\n  - active ratio: NaN\n  - normal end: true");
  status.submitted = status.completed = 3;
  status.end = *status.begin + std::chrono::seconds(2);
  status.active_duration = milliseconds(500);
  EXPECT_EQ(status_text(status),
            "\n  - experiment duration: 2s\n  - submitted works: 3\n  - completed works: 3\n  - failed works: 0"
            "\n  - qps: 1.5\n  - active duration: 500ms\n  - active ratio: 0.25\n  - normal end: true");
  // The seconds of a duration are its whole seconds plus its nanoseconds / 1e9: 4542162152 ns
  // divided as one count would give a ratio ending in ...321.
  status.end = *status.begin + nanoseconds(383);
  status.active_duration = nanoseconds(4'542'162'152);
  EXPECT_NE(status_text(status).find("\n  - active ratio: 11859431.206266318\n"), std::string::npos)
      << status_text(status);
  status.end = status.begin;
  status.active_since = status.begin;
  EXPECT_NE(status_text(status).find("\n  - qps: inf\n"), std::string::npos);
  EXPECT_TRUE(status_text(status).ends_with("normal end: false"));
}

}  // namespace
}  // namespace bench
