// Element offsets from linear indices, one index per group of axes. Each axis of a group has
// an element stride and a divisor: walking the group's axes in order, the axis coordinate is
// the remaining index divided by the divisor, which leaves the remainder for the next axis.
// The offset is the sum of coordinate * stride over every axis of every group: with strides
// [12, 1], divisors [4, 1] and index 9, 2 * 12 + 1 * 1 = 25.
//
// The groups are checked once, when the indexer is made; offsets are computed in checked
// arithmetic. DivisorOffsets serves walks whose successive index lists keep their leading
// entries, as MultiProduct's combinations do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"

namespace npu_executor_common {

class DivisorIndexer {
 public:
  struct Group {
    std::vector<uint64_t> strides;
    std::vector<uint64_t> divisors;
  };

  // Errors: a group whose two lists differ in length ("indexer group 1 has 2 strides and 1
  // divisors"), a divisor of 0 ("indexer group 0 has the divisor 0 at axis 1").
  static base::Result<DivisorIndexer, base::Report> from_groups(std::span<const Group> groups);

  std::size_t group_count() const { return group_ends_.size(); }

  // Errors: another number of indices than of groups ("3 indices for an indexer of 2
  // groups"), an offset beyond 64 bits ("the offset of the indices [9, 1] exceeds 64 bits").
  base::Result<uint64_t, base::Report> offset_of(std::span<const uint64_t> indices) const;

 private:
  friend class DivisorOffsets;
  friend class DivisorWalk;

  // A divisor that is a power of two divides by a shift; any other by a multiplication with
  // its rounded-up reciprocal `magic`, a correction and a shift (exact for every index).
  struct Axis {
    uint64_t stride = 0;
    uint64_t divisor = 1;
    uint64_t magic = 0;
    uint8_t shift = 0;
    bool by_shift = true;
  };

  DivisorIndexer() = default;

  base::Unexpected<base::Report> count_mismatch(std::size_t indices) const;
  static base::Unexpected<base::Report> offset_overflow(std::span<const uint64_t> indices);

  // Adds the contribution of group `g` for its index to `offset`; false when a product or the
  // sum passes 64 bits.
  bool add_group(std::size_t g, uint64_t index, uint64_t& offset) const {
    bool overflow = false;
    for (std::size_t k = g == 0 ? 0 : group_ends_[g - 1]; k < group_ends_[g]; ++k) {
      const Axis& axis = axes_[k];
      uint64_t coordinate = 0;
      if (axis.by_shift) {
        coordinate = index >> axis.shift;
        index &= axis.divisor - 1;
      } else {
        const auto high = static_cast<uint64_t>((static_cast<unsigned __int128>(axis.magic) * index) >> 64);
        coordinate = (((index - high) >> 1) + high) >> axis.shift;
        index -= coordinate * axis.divisor;
      }
      uint64_t step = 0;
      overflow |= __builtin_mul_overflow(coordinate, axis.stride, &step);
      overflow |= __builtin_add_overflow(offset, step, &offset);
    }
    return !overflow;
  }

  std::vector<Axis> axes_;  // the axes of all groups, group after group
  std::vector<std::size_t> group_ends_;
};

// The offsets of a walk over index lists for one indexer that keeps the contributions of the
// groups before the first index that changed since the last call; the same offsets and errors
// as DivisorIndexer::offset_of. Holds the indexer by reference.
class DivisorOffsets {
 public:
  explicit DivisorOffsets(const DivisorIndexer& indexer)
      : indexer_(&indexer), indices_(indexer.group_count()), sums_before_(indexer.group_count() + 1) {}

  base::Result<uint64_t, base::Report> offset_of(std::span<const uint64_t> indices) {
    const std::size_t groups = indices_.size();
    if (indices.size() != groups) return indexer_->count_mismatch(indices.size());
    std::size_t g = 0;
    while (g < kept_ && indices[g] == indices_[g]) ++g;
    for (; g < groups; ++g) {
      uint64_t sum = sums_before_[g];
      if (!indexer_->add_group(g, indices[g], sum)) {
        kept_ = g;
        return DivisorIndexer::offset_overflow(indices);
      }
      indices_[g] = indices[g];
      sums_before_[g + 1] = sum;
    }
    kept_ = groups;
    return sums_before_[groups];
  }

 private:
  const DivisorIndexer* indexer_;
  std::vector<uint64_t> indices_;      // the indices of the last call, the first kept_ valid
  std::vector<uint64_t> sums_before_;  // the contributions of the groups before each group
  std::size_t kept_ = 0;
};

}  // namespace npu_executor_common
