#include "npu-config/sequencer_limits.h"

#include <algorithm>
#include <limits>

#include "npu-config/checked_values.h"

namespace npu_config {

base::Result<SequencerLimits, base::Report> sequencer_limits(std::vector<uint64_t> sizes) {
  std::ranges::reverse(sizes);
  if (sizes.size() > kSequencerEntries) {
    return base::unexpected(base::Report(InsufficientSequencerEntries{sizes.size()}));
  }
  SequencerLimits limits;
  limits.fill(1);
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] > std::numeric_limits<uint16_t>::max()) {
      return base::unexpected(
          base::Report(TryFromIntError{}).context(fmt::format("{} is too large for Limit", sizes[i])));
    }
    limits[i] = static_cast<uint16_t>(sizes[i]);
  }
  return limits;
}

}  // namespace npu_config
