/*
 * Turns the statistics of a finished run into a result and renders that as a text report or as
 * compact JSON. The net time, the latencies and the rate are worked out once, when the result is
 * made, and both forms read the stored rate and latencies; the JSON's run time is derived again
 * from the shared statistics. The JSON grows by appending to one string: the field helpers write a
 * key and its value, while their callers write the commas and braces in between.
 */
#include "bench/bench_result.h"

#include <string_view>

#include "base/float_text.h"
#include "base/json_text.h"
#include "base/panic.h"
#include "base/utf8.h"

namespace bench {

namespace {

constexpr std::string_view kRule = "======================================================================";

// Both forms take the rate from here, so they show it with the same two decimals.
std::string rate_text(double qps) { return base::float_fixed_text(qps, 2) + "/s"; }

void append_key(std::string& out, std::string_view key) {
  base::append_json_string(out, key);
  out += ':';
}

// Writes no comma, so a caller must put one between two fields.
void append_string_field(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  base::append_json_string(out, value);
}

// The values go out as JSON strings with their unit, such as "12 us", not as numbers.
void append_latency_object(std::string& out, const LatencyStats& stats) {
  const auto micros = [](uint64_t value) { return std::to_string(value) + " us"; };
  out += '{';
  append_string_field(out, "min", micros(stats.min));
  out += ',';
  append_string_field(out, "max", micros(stats.max));
  out += ',';
  append_string_field(out, "mean", micros(stats.mean));
  // The same texts serve as lookup keys and, with "th percentile" appended, as the JSON keys, so
  // "99.9" becomes "99.9th percentile".
  for (const char* percentile : {"50", "95", "99", "99.9"}) {
    out += ',';
    append_string_field(out, std::string(percentile) + "th percentile", micros(stats.percentiles.at(percentile)));
  }
  out += '}';
}

void append_record(std::string& out, const BenchResult& result) {
  const BenchStats& stats = result.stats();
  // Cuts to whole milliseconds: 1,999,999 ns is written as "1 ms".
  const auto net_ms = static_cast<uint64_t>(net_run_time(stats).count() / 1'000'000);
  out += '{';
  append_string_field(out, "mode", workload_name(stats.workload()));
  out += ',';
  append_string_field(out, "total run time", std::to_string(net_ms) + " ms");
  out += ',';
  append_key(out, "total num queries");
  // The query count and the batch size are bare JSON numbers, unlike the fields that carry a unit.
  out += std::to_string(result.total_num_queries()) + ',';
  append_key(out, "batch size");
  out += std::to_string(stats.batch_size()) + ',';
  append_string_field(out, "qps", rate_text(result.qps()));
  out += ',';
  append_key(out, "latency stats");
  append_latency_object(out, result.latency_stats());
  out += '}';
}

}  // namespace

Duration net_run_time(const BenchStats& stats) {
  const Duration total = stats.total_inference_time();
  const Duration wasted = stats.wasted_time();
  // Durations are signed, so without this check the difference would go negative and reach the
  // rate and the unsigned milliseconds. Equal times pass and give zero.
  if (wasted > total) base::panic("overflow when subtracting durations");
  return total - wasted;
}

BenchResult BenchResult::from_stats(std::shared_ptr<const BenchStats> stats) {
  // Also stops a run whose inference phase has not been ended, since the total cannot be read
  // before that.
  const Duration net = net_run_time(*stats);
  const uint64_t completed = stats->completed_request_count();
  const auto& elapsed = stats->elapsed_times();
  // The completed count and the recorded times are gathered separately; the rate and the latencies
  // are meaningful only when they cover the same requests.
  if (completed != elapsed.size()) {
    base::panic_assert_eq_failed(std::to_string(completed), std::to_string(elapsed.size()));
  }
  // Each timed request counts as a full batch: 10 requests of batch size 4 make 40 queries, and
  // over a net 2 s that is a rate of 20.
  const uint64_t queries = elapsed.size() * stats->batch_size();
  std::vector<uint64_t> latencies;
  latencies.reserve(elapsed.size());
  // The map has no fixed order, so the latencies are handed on unsorted.
  for (const auto& [key, time] : elapsed) latencies.push_back(time.as_micros());
  // A run shorter than a nanosecond has an infinite rate.
  const double qps = static_cast<double>(queries) / (static_cast<double>(net.count()) / 1e9);
  return BenchResult(LatencyStats::from_latencies(std::move(latencies)), queries, qps, std::move(stats));
}

std::string latency_report_text(const LatencyStats& stats) {
  // The leading line feed, after the one the report adds itself, makes the empty line above the
  // block.
  std::string out = "\nPer-query latency:";
  const auto line = [&](std::string_view label, uint64_t value) {
    // The feed comes before each line rather than after it, so the text ends without one.
    out += '\n';
    out += label;
    out += std::to_string(value);
  };
  line("Min latency (us)    : ", stats.min);
  line("Max latency (us)    : ", stats.max);
  line("Mean latency (us)   : ", stats.mean);
  line("50th percentile (us): ", stats.percentiles.at("50"));
  line("95th percentile (us): ", stats.percentiles.at("95"));
  line("99th percentile (us): ", stats.percentiles.at("99"));
  line("99.9th percentile (us): ", stats.percentiles.at("99.9"));
  return out;
}

std::string BenchResult::report_text() const {
  const bool latency = stats_->workload() == BenchWorkload::Latency;
  std::string out(kRule);
  out += latency ? "\nThis benchmark was executed with latency-workload which prioritizes latency of individual "
                   "queries over throughput."
                 : "\nThis benchmark was executed with throughput-workload which prioritizes throughput over "
                   "latency of individual queries.";
  out += '\n' + std::to_string(total_num_queries_) + " queries executed with batch size " +
         std::to_string(stats_->batch_size());
  const std::string qps_line = "QPS(Throughput): " + rate_text(qps_);
  // A latency run puts the heading before the rate, a throughput run the rate before the heading.
  out += latency ? "\nLatency stats are as follows\n" + qps_line : '\n' + qps_line + "\nLatency stats are as follows";
  out += '\n' + latency_report_text(latency_stats_);
  if (!latency) out += "\nIncreasing number of workers and io_threads will increase throughout";
  return out;
}

base::Result<std::string, base::Report> result_file_json(const BenchResultFile& file) {
  // Checked before anything is built, so a failure never leaves a partial document.
  if (!base::is_valid_utf8(file.model_data.path)) {
    return base::unexpected(base::Report("path contains invalid UTF-8 characters"));
  }
  std::string out = "{";
  append_key(out, "model_data");
  out += '{';
  append_string_field(out, "path", file.model_data.path);
  out += ',';
  append_string_field(out, "md5", file.model_data.md5);
  out += "},";
  append_key(out, "compiler_version");
  if (file.compiler_version) {
    base::append_json_string(out, *file.compiler_version);
  } else {
    // An absent version is the bare JSON null, which a reader can tell from an empty string.
    out += "null";
  }
  out += ',';
  append_string_field(out, "hal_version", file.hal_version);
  out += ',';
  append_string_field(out, "git_revision", file.git_revision);
  out += ',';
  append_key(out, "result");
  // The pointer starts out null and is not owned: the caller must have set it, and the result must
  // still be alive here.
  append_record(out, *file.result);
  out += '}';
  return out;
}

}  // namespace bench
