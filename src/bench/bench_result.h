// The result of a finished run and its two forms: the report text printed when no result
// path is given, and the result file, compact JSON with the environment's description.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/report.h"
#include "base/result.h"
#include "bench/bench_stats.h"
#include "bench/latency_stats.h"

namespace bench {

class BenchResult {
 public:
  // Keeps the statistics, whose inference phase has ended and whose elapsed times were
  // recorded, and which nobody changes any more. qps is the samples per second of the net run time (inference less
  // wasted time), computed from its nanoseconds.
  static BenchResult from_stats(std::shared_ptr<const BenchStats> stats);

  const LatencyStats& latency_stats() const { return latency_stats_; }
  uint64_t total_num_queries() const { return total_num_queries_; }
  double qps() const { return qps_; }
  const BenchStats& stats() const { return *stats_; }

  // The report text, without a final line feed.
  std::string report_text() const;

 private:
  BenchResult(LatencyStats latency, uint64_t queries, double qps, std::shared_ptr<const BenchStats> stats)
      : latency_stats_(std::move(latency)), total_num_queries_(queries), qps_(qps), stats_(std::move(stats)) {}

  LatencyStats latency_stats_;
  uint64_t total_num_queries_;
  double qps_;
  std::shared_ptr<const BenchStats> stats_;
};

// Inference time less wasted time; more wasted than inference time stops the operation.
Duration net_run_time(const BenchStats& stats);

// The latency block: an empty line, "Per-query latency:" and the seven labelled values.
std::string latency_report_text(const LatencyStats& stats);

struct ModelData {
  std::string path;
  std::string md5;
};

struct BenchResultFile {
  ModelData model_data;
  std::optional<std::string> compiler_version;
  std::string hal_version;
  std::string git_revision;
  const BenchResult* result = nullptr;
};

// The compact JSON document of the result file; a model path that is not UTF-8 fails with
// "path contains invalid UTF-8 characters".
base::Result<std::string, base::Report> result_file_json(const BenchResultFile& file);

// The standard output of "/bin/sh -c <command>" (no standard input, standard error dropped,
// the exit status not examined), trimmed of white space at both ends.
base::Result<std::string, base::Report> run_shell(const std::string& command);

// The same for a program and its arguments, without a shell: argv[0] is found on PATH, and
// one that is not there gives the empty output.
base::Result<std::string, base::Report> run_program(std::span<const std::string> argv);

}  // namespace bench
