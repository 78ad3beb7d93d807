// The loop limits of an address sequencer: eight 16-bit limits, innermost loop level first,
// built from a tensor's axis sizes.
#pragma once

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"

namespace npu_config {

inline constexpr size_t kSequencerEntries = 8;

using SequencerLimits = std::array<uint16_t, kSequencerEntries>;

// More axes than the sequencer has entries.
struct InsufficientSequencerEntries {
  uint64_t required = 0;
  friend bool operator==(const InsufficientSequencerEntries&, const InsufficientSequencerEntries&) = default;
  friend fmt::appender format_display(fmt::appender out, const InsufficientSequencerEntries& error) {
    return fmt::format_to(out, "insufficient sequencer entries: required {}", error.required);
  }
};
VL_RECORD(InsufficientSequencerEntries, "InsufficientSequencerEntries", required)

// Sizes outermost first; levels the tensor does not use hold 1. Fails with
// InsufficientSequencerEntries for more than eight sizes (checked first), else with
// "<size> is too large for Limit" for the first limit above 65535 after the reversal.
base::Result<SequencerLimits, base::Report> sequencer_limits(std::vector<uint64_t> sizes);

}  // namespace npu_config
