// Per-query latency statistics in whole microseconds: the smallest, the largest, the
// truncated mean and the percentiles 50, 95, 99 and 99.9.
//
// A percentile p of n sorted latencies is the latency at zero-based index ceil(p * n / 100)
// (computed in doubles), the largest when that index is n or beyond; there is no
// interpolation. This sits one rank above the nearest rank: of [10, 20, 30, 40] the 50th
// percentile is 30. Stored results and their readers rely on this rule.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// The percentiles of the report, in its order.
inline constexpr double kReportedPercentiles[] = {50.0, 95.0, 99.0, 99.9};

// Percentile texts ("50", "99.9") with their latencies, in the order first asked for; one
// entry per text.
class PercentileTable {
 public:
  // Adds the entry, or gives an existing entry of the same text the new value.
  void insert(std::string key, uint64_t value);
  // The value under `key`; an absent key stops the operation.
  uint64_t at(std::string_view key) const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, uint64_t>> entries_;
};

// The table of `percentiles` over latencies sorted ascending; 0 for each when there are none.
PercentileTable latency_percentiles(std::span<const double> percentiles, std::span<const uint64_t> sorted);

struct LatencyStats {
  uint64_t min = 0;
  uint64_t max = 0;
  uint64_t mean = 0;
  PercentileTable percentiles;

  // Sorts the latencies and reads every statistic from them; an empty list gives zeros.
  static LatencyStats from_latencies(std::vector<uint64_t> latencies);
};

}  // namespace bench
