#include "bench/latency_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/float_text.h"
#include "base/panic.h"

namespace bench {

void PercentileTable::insert(std::string key, uint64_t value) {
  for (auto& [text, stored] : entries_) {
    if (text == key) {
      stored = value;
      return;
    }
  }
  entries_.emplace_back(std::move(key), value);
}

uint64_t PercentileTable::at(std::string_view key) const {
  for (const auto& [text, value] : entries_) {
    if (text == key) return value;
  }
  base::panic_no_entry_for_key();
}

namespace {

// ceil(p * n / 100) as an index, negative values 0 and values past the range the largest.
uint64_t percentile_index(double percentile, size_t count) {
  const double position = std::ceil(percentile / 100.0 * static_cast<double>(count));
  if (!(position > 0.0)) return 0;
  if (position >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(position);
}

}  // namespace

PercentileTable latency_percentiles(std::span<const double> percentiles, std::span<const uint64_t> sorted) {
  PercentileTable table;
  for (const double percentile : percentiles) {
    uint64_t value = 0;
    if (!sorted.empty()) {
      const uint64_t index = percentile_index(percentile, sorted.size());
      value = index < sorted.size() ? sorted[index] : sorted.back();
    }
    table.insert(base::float_display_text(percentile), value);
  }
  return table;
}

LatencyStats LatencyStats::from_latencies(std::vector<uint64_t> latencies) {
  std::sort(latencies.begin(), latencies.end());
  LatencyStats stats;
  stats.percentiles = latency_percentiles(kReportedPercentiles, latencies);
  if (latencies.empty()) return stats;
  stats.min = latencies.front();
  stats.max = latencies.back();
  // The sum of 64-bit latencies needs more than 64 bits in the worst case.
  __extension__ using Wide = unsigned __int128;
  Wide sum = 0;
  for (const uint64_t latency : latencies) sum += latency;
  stats.mean = static_cast<uint64_t>(sum / latencies.size());
  return stats;
}

}  // namespace bench
