// The workload kind of a benchmark run and the benchmark's own errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bench {

enum class BenchWorkload : uint8_t { Latency, Throughput };

// "Latency" or "Throughput".
std::string_view workload_name(BenchWorkload workload);

enum class BenchErrorKind : uint8_t { InvalidBatchSize, BenchWorkloadError, InvalidModel, SprinterError };

struct BenchError {
  BenchErrorKind kind;
  uint64_t number = 0;  // the failed query of SprinterError

  // The message a user sees: "batch size must be a positive integer", ...
  std::string display_text() const;
  // The variant's name, with the number in parentheses for SprinterError.
  std::string debug_text() const;
};

// Lower-cased, a beginning of "latency" (the empty text too) is Latency, else a beginning of
// "throughput" is Throughput; anything else is BenchWorkloadError.
base::Result<BenchWorkload, BenchError> parse_workload(std::string_view text);

}  // namespace bench
