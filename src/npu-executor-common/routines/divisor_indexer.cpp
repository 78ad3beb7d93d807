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
      const bool by_shift = std::has_single_bit(divisor);
      indexer.axes_.push_back(
          Axis{group.strides[k], divisor, static_cast<uint8_t>(by_shift ? std::countr_zero(divisor) : 0), by_shift});
    }
    indexer.group_ends_.push_back(indexer.axes_.size());
  }
  return indexer;
}

base::Result<uint64_t, base::Report> DivisorIndexer::offset_of(std::span<const uint64_t> indices) const {
  if (indices.size() != group_ends_.size()) {
    return base::unexpected(
        base::Report(fmt::format("{} indices for an indexer of {} groups", indices.size(), group_ends_.size())));
  }
  uint64_t offset = 0;
  bool overflow = false;
  std::size_t k = 0;
  for (std::size_t g = 0; g < indices.size(); ++g) {
    uint64_t rest = indices[g];
    for (; k < group_ends_[g]; ++k) {
      const Axis& axis = axes_[k];
      uint64_t coordinate = 0;
      if (axis.by_shift) {
        coordinate = rest >> axis.shift;
        rest &= axis.divisor - 1;
      } else {
        coordinate = rest / axis.divisor;
        rest %= axis.divisor;
      }
      uint64_t step = 0;
      overflow |= __builtin_mul_overflow(coordinate, axis.stride, &step);
      overflow |= __builtin_add_overflow(offset, step, &offset);
    }
  }
  if (overflow) {
    return base::unexpected(base::Report(fmt::format("the offset of the indices {} exceeds 64 bits", indices)));
  }
  return offset;
}

}  // namespace npu_executor_common
