#include "bench/loadgen_config.h"

#include <cmath>
#include <type_traits>

#include "base/duration_text.h"
#include "base/float_text.h"
#include "base/overloaded.h"
#include "base/panic.h"

namespace bench {

std::string debug_text(const ExperimentConfig& config) {
  std::string out = "ExperimentConfig { until_fail: ";
  out += config.until_fail ? "true" : "false";
  out += ", min_query_count: " + std::to_string(config.min_query_count) + ", min_duration: ";
  base::append_duration_debug(out, config.min_duration);
  out += " }";
  return out;
}

namespace {

template <class First>
std::string pacing_text(const char* name, First first, Duration min_active) {
  std::string out = name;
  out += '(';
  if constexpr (std::is_same_v<First, double>) {
    base::append_float_debug(out, first);
  } else {
    base::append_duration_debug(out, first);
  }
  out += ", ";
  base::append_duration_debug(out, min_active);
  out += ')';
  return out;
}

Instant begin_of(const LoadgenStatus& status) {
  if (!status.begin) base::panic("the load generator reads its begin before it began");
  return *status.begin;
}

// The answer of both target kinds once the pause that meets the target is known.
PacingDecision toward_target(double delay, const LoadgenStatus& status) {
  if (!std::isfinite(delay)) delay = 0;
  if (!(delay > 0)) return SubmitNow{};
  if (status.submitted != status.completed) return WaitForAck{};
  return SleepFor{duration_from_seconds(delay)};
}

}  // namespace

std::string debug_text(const WorkloadConfig& config) {
  return std::visit(base::Overloaded{
                        [](const NoLimit&) { return std::string("NoLimit"); },
                        [](const TargetQps& c) { return pacing_text("TargetQps", c.rate, c.min_active); },
                        [](const TargetRatio& c) { return pacing_text("TargetRatio", c.ratio, c.min_active); },
                        [](const FixedSleep& c) { return pacing_text("FixedSleep", c.pause, c.min_active); },
                    },
                    config);
}

base::Result<WorkloadConfig, base::Report> workload_from_options(std::optional<double> target_qps,
                                                                 std::optional<double> target_ratio,
                                                                 std::optional<Duration> sleep_time,
                                                                 std::optional<Duration> min_active_duration) {
  const Duration min_active = min_active_duration.value_or(Duration::zero());
  const auto conflict = [] {
    return base::unexpected(
        base::Report("only one or none of target-qps, target-ratio or sleep-time-us should be specified"));
  };
  if (target_qps) {
    if (sleep_time || target_ratio) return conflict();
    return WorkloadConfig(TargetQps{*target_qps, min_active});
  }
  if (target_ratio) {
    if (sleep_time) return conflict();
    return WorkloadConfig(TargetRatio{*target_ratio, min_active});
  }
  if (sleep_time) return WorkloadConfig(FixedSleep{*sleep_time, min_active});
  return WorkloadConfig(NoLimit{});
}

std::string status_text(const LoadgenStatus& status) {
  if (!status.begin) return "Loadgen did not begin yet";
  if (!status.end) return "Loadgen did not end yet";
  const Duration experiment = saturating_elapsed(*status.begin, *status.end);
  const double seconds = seconds_of(experiment);
  std::string out = "\n  - experiment duration: ";
  base::append_duration_debug(out, experiment);
  out += "\n  - submitted works: " + std::to_string(status.submitted);
  out += "\n  - completed works: " + std::to_string(status.completed);
  out += "\n  - failed works: " + std::to_string(status.failed);
  out += "\n  - qps: ";
  base::append_float_display(out, static_cast<double>(status.completed) / seconds);
  out += "\n  - active duration: ";
  base::append_duration_debug(out, status.active_duration);
  out += "\n  - active ratio: ";
  base::append_float_display(out, seconds_of(status.active_duration) / seconds);
  out += "\n  - normal end: ";
  out += !status.active_since && status.submitted == status.completed ? "true" : "false";
  return out;
}

bool experiment_continues(const ExperimentConfig& config, const LoadgenStatus& status, Instant now) {
  if (!config.until_fail && status.submitted >= config.min_query_count &&
      saturating_elapsed(begin_of(status), now) >= config.min_duration) {
    return false;
  }
  if (status.failed != 0) return false;
  return status.running->load(std::memory_order_relaxed);
}

PacingDecision Pacer::decide(const LoadgenStatus& status, Instant now) const {
  if (std::holds_alternative<NoLimit>(config_)) return SubmitNow{};
  const auto within_min_active = [&](Duration min_active) {
    return !status.active_since || saturating_elapsed(*status.active_since, now) < min_active;
  };
  const auto since_begin = [&] { return seconds_of(saturating_elapsed(begin_of(status), now)); };
  if (const auto* qps = std::get_if<TargetQps>(&config_)) {
    if (within_min_active(qps->min_active)) return SubmitNow{};
    return toward_target(static_cast<double>(status.completed) / qps->rate - since_begin(), status);
  }
  if (const auto* ratio = std::get_if<TargetRatio>(&config_)) {
    if (within_min_active(ratio->min_active)) return SubmitNow{};
    const Duration active = checked_add(status.active_duration, saturating_elapsed(*status.active_since, now));
    return toward_target(seconds_of(active) / ratio->ratio - since_begin(), status);
  }
  const auto& sleep = std::get<FixedSleep>(config_);
  if (within_min_active(sleep.min_active)) return SubmitNow{};
  if (status.submitted == status.completed) return SleepFor{sleep.pause};
  return WaitForAck{};
}

}  // namespace bench
