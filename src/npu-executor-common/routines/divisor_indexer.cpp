#include "npu-executor-common/routines/divisor_indexer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <bit>

namespace npu_executor_common {

base::Result<DivisorIndexer, base::Report> DivisorIndexer::from_groups(std::span<const Group> groups) {
  DivisorIndexer indexer;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Group& group = groups[g];
    if (group.strides.size() != group.divisors.size()) {
      return base::unexpected(base::Report(fmt::format("indexer group {} has {} strides and {} divisors", g,
                                                       group.strides.size(), group.divisors.size())));
    }
    for (std::size_t k = 0; k < group.divisors.size(); ++k) {
      const uint64_t divisor = group.divisors[k];
      if (divisor == 0) {
        return base::unexpected(base::Report(fmt::format("indexer group {} has the divisor 0 at axis {}", g, k)));
      }
      Axis axis{group.strides[k], divisor};
      if (std::has_single_bit(divisor)) {
        axis.shift = static_cast<uint8_t>(std::countr_zero(divisor));
      } else {
        // With l = floor(log2 d), magic = floor(2^(65 + l) / d) + 1 - 2^64: twice the quotient
        // of 2^(64 + l), one more when twice the remainder reaches d, and one more.
        const auto log = static_cast<unsigned>(std::bit_width(divisor) - 1);
        const unsigned __int128 numerator = static_cast<unsigned __int128>(1) << (64 + log);
        uint64_t magic = static_cast<uint64_t>(numerator / divisor);
        const auto remainder = static_cast<uint64_t>(numerator % divisor);
        magic += magic;
        const uint64_t twice = remainder * 2;
        if (twice >= divisor || twice < remainder) ++magic;
        axis.magic = magic + 1;
        axis.shift = static_cast<uint8_t>(log);
        axis.by_shift = false;
      }
      indexer.axes_.push_back(axis);
    }
    indexer.group_ends_.push_back(indexer.axes_.size());
  }
  return indexer;
}

base::Result<uint64_t, base::Report> DivisorIndexer::offset_of(std::span<const uint64_t> indices) const {
  if (indices.size() != group_ends_.size()) return count_mismatch(indices.size());
  uint64_t offset = 0;
  for (std::size_t g = 0; g < indices.size(); ++g) {
    if (!add_group(g, indices[g], offset)) return offset_overflow(indices);
  }
  return offset;
}

base::Unexpected<base::Report> DivisorIndexer::count_mismatch(std::size_t indices) const {
  return base::unexpected(
      base::Report(fmt::format("{} indices for an indexer of {} groups", indices, group_ends_.size())));
}

base::Unexpected<base::Report> DivisorIndexer::offset_overflow(std::span<const uint64_t> indices) {
  return base::unexpected(base::Report(fmt::format("the offset of the indices {} exceeds 64 bits", indices)));
}

}  // namespace npu_executor_common
