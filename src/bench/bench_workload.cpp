#include "bench/bench_workload.h"

#include <fmt/format.h>

namespace bench {

std::string_view workload_name(BenchWorkload workload) {
  return workload == BenchWorkload::Latency ? "Latency" : "Throughput";
}

namespace {

struct BenchErrorText {
  const char* name;
  const char* message;
};

// By kind, in declaration order; SprinterError's message is followed by its number.
constexpr BenchErrorText kBenchErrorTexts[] = {
    {"InvalidBatchSize", "batch size must be a positive integer"},
    {"BenchWorkloadError", "invalid bench mode. please use either latency or throughput."},
    {"InvalidModel", "invalid model"},
    {"SprinterError", "sprinter error at #"},
};

}  // namespace

std::string BenchError::display_text() const {
  const BenchErrorText& text = kBenchErrorTexts[static_cast<size_t>(kind)];
  if (kind != BenchErrorKind::SprinterError) return text.message;
  return fmt::format("{}{}", text.message, number);
}

std::string BenchError::debug_text() const {
  const BenchErrorText& text = kBenchErrorTexts[static_cast<size_t>(kind)];
  if (kind != BenchErrorKind::SprinterError) return text.name;
  return fmt::format("{}({})", text.name, number);
}

// Only ASCII letters lower-case into the letters of the two names, so an ASCII lowering
// decides like a full Unicode one.
base::Result<BenchWorkload, BenchError> parse_workload(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto begins = [&](std::string_view word) { return word.substr(0, lowered.size()) == lowered; };
  if (lowered.size() <= 7 && begins("latency")) return BenchWorkload::Latency;
  if (lowered.size() <= 10 && begins("throughput")) return BenchWorkload::Throughput;
  return base::unexpected(BenchError{BenchErrorKind::BenchWorkloadError});
}

}  // namespace bench
