// What one benchmark run is told: the model, the runtime's and runner's sizes for the
// throughput road, how many queries and how long, the compiler configuration, the trace file
// and the log level. From Python only the first ten fields are set; the pacing fields and
// `inputs` stay none, so the load generator runs without a limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <yaml-cpp/yaml.h>

#include "bench/bench_clock.h"

namespace bench {

struct BenchConfig {
  std::string model_path;
  uint64_t io_thread_num = 1;
  uint64_t worker_num = 1;
  std::optional<std::string> devices;
  std::optional<uint64_t> batch_size;
  std::optional<uint64_t> min_query_count = 1;
  std::optional<uint64_t> input_count = 1;
  std::optional<Duration> min_duration = Duration::zero();
  std::optional<YAML::Node> compiler_config;
  std::optional<std::string> trace_output;
  bool verbose = false;
  std::optional<double> target_qps;
  std::optional<double> target_ratio;
  std::optional<Duration> sleep_time;
  std::optional<Duration> min_active_duration;
  std::optional<bool> until_fail;
  std::optional<uint64_t> inputs;  // the length of a list of given inputs
  uint64_t input_queue_size = 1000;
};

// The queries a run is expected to take: ceil(min_query_count / batch size), each 1 when
// absent; a capacity hint for the instant lists. The batch size is not 0 here.
uint64_t expected_query_count(const BenchConfig& config);

}  // namespace bench
