// What steers the load generator: when its experiment may end (ExperimentConfig), how it
// paces submissions (WorkloadConfig), the status it keeps (LoadgenStatus), and the pure
// decisions over them: the continuation test and the pacer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "base/report.h"
#include "base/result.h"
#include "bench/bench_clock.h"

namespace bench {

struct ExperimentConfig {
  bool until_fail = false;       // end only at a failed work or a cleared running flag
  uint64_t min_query_count = 0;  // not before this many works were submitted
  Duration min_duration{};       // not before this much time since the loop began
};

// "ExperimentConfig { until_fail: false, min_query_count: 1, min_duration: 0ns }".
std::string debug_text(const ExperimentConfig& config);

// The pacing kinds; the second value of each is the minimum active period, during which an
// active period never pauses.
struct NoLimit {};
struct TargetQps {
  double rate = 0;
  Duration min_active{};
};
struct TargetRatio {
  double ratio = 0;
  Duration min_active{};
};
struct FixedSleep {
  Duration pause{};
  Duration min_active{};
};
using WorkloadConfig = std::variant<NoLimit, TargetQps, TargetRatio, FixedSleep>;

// "NoLimit", "TargetQps(100.0, 0ns)", "TargetRatio(0.5, 2s)", "FixedSleep(1ms, 0ns)".
std::string debug_text(const WorkloadConfig& config);

// At most one of the three pacing options; none gives NoLimit.
base::Result<WorkloadConfig, base::Report> workload_from_options(std::optional<double> target_qps,
                                                                 std::optional<double> target_ratio,
                                                                 std::optional<Duration> sleep_time,
                                                                 std::optional<Duration> min_active_duration);

struct LoadgenStatus {
  std::unordered_set<uint64_t> work_queue;  // handed out, not yet acknowledged
  std::optional<Instant> begin;
  std::optional<Instant> end;
  std::optional<Instant> active_since;  // none while paused
  uint64_t submitted = 0;               // also the next work id
  uint64_t completed = 0;
  uint64_t failed = 0;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  Duration active_duration{};  // the closed active periods
};

// "Loadgen did not begin yet", "Loadgen did not end yet", or the eight lines of a finished
// run, each after a line feed.
std::string status_text(const LoadgenStatus& status);

struct SubmitNow {};
struct WaitForAck {};
struct SleepFor {
  Duration duration;
};
using PacingDecision = std::variant<SubmitNow, WaitForAck, SleepFor>;

// True while the experiment goes on at `now`.
bool experiment_continues(const ExperimentConfig& config, const LoadgenStatus& status, Instant now);

class Pacer {
 public:
  explicit Pacer(WorkloadConfig config) : config_(config) {}
  PacingDecision decide(const LoadgenStatus& status, Instant now) const;

 private:
  WorkloadConfig config_;
};

}  // namespace bench
