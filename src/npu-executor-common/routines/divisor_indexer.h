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

  std::size_t group_count() const { return groups_.size(); }

  // Errors: another number of indices than of groups ("3 indices for an indexer of 2
  // groups"), an offset beyond 64 bits ("the offset of the indices [9, 1] exceeds 64 bits").
  base::Result<uint64_t, base::Report> offset_of(std::span<const uint64_t> indices) const {
    if (indices.size() != groups_.size()) [[unlikely]]
      return count_mismatch(indices.size());
    uint64_t offset = 0;
    for (std::size_t g = 0; g < indices.size(); ++g) {
      if (indices[g] > groups_[g].unchecked_limit) [[unlikely]]
        return checked_offset_of(indices);
      offset += contribution(g, indices[g]);
    }
    return offset;
  }

 private:
  friend class DivisorOffsets;
  friend class DivisorWalk;

  // An axis of a divisor d of 2 or more divides by a multiplication with the rounded-up
  // reciprocal `magic`, a correction and a shift, exact for every index; for d = 2^l the magic
  // is 0 and the two shifts are l.
  struct Axis {
    uint64_t stride = 0;
    uint64_t divisor = 2;
    uint64_t magic = 0;
    uint8_t shift = 0;
  };

  // The axes of a group up to its first of divisor 1, which takes the whole remaining index
  // (its stride is `tail_stride`, 0 without one) and leaves 0 to the axes after it. Up to
  // `unchecked_limit` the group's contribution stays within an equal share of 64 bits for
  // every group, so that offsets of such indices need no overflow checks.
  struct GroupAxes {
    std::size_t first = 0;
    std::size_t end = 0;
    uint64_t tail_stride = 0;
    uint64_t unchecked_limit = 0;
  };

  DivisorIndexer() = default;

  base::Unexpected<base::Report> count_mismatch(std::size_t indices) const;
  static base::Unexpected<base::Report> offset_overflow(std::span<const uint64_t> indices);
  // offset_of for indices beyond a group's unchecked limit.
  base::Result<uint64_t, base::Report> checked_offset_of(std::span<const uint64_t> indices) const;

  // The coordinate of an axis for the index it sees, which then keeps the remainder.
  static uint64_t divide(const Axis& axis, uint64_t& index) {
    const auto high = static_cast<uint64_t>((static_cast<unsigned __int128>(axis.magic) * index) >> 64);
    const uint64_t coordinate = (((index - high) >> 1) + high) >> axis.shift;
    index -= coordinate * axis.divisor;
    return coordinate;
  }

  // Group g's share of the offset for its index, wrapping past 64 bits.
  uint64_t contribution(std::size_t g, uint64_t index) const {
    const GroupAxes& group = groups_[g];
    uint64_t sum = 0;
    for (const Axis* axis = axes_.data() + group.first; axis != axes_.data() + group.end; ++axis) {
      sum += divide(*axis, index) * axis->stride;
    }
    return sum + index * group.tail_stride;
  }

  // The same, false when it passes 64 bits.
  bool checked_contribution(std::size_t g, uint64_t index, uint64_t& sum) const;

  // `after` = `before` + group g's contribution; false when it passes 64 bits.
  bool add_group(std::size_t g, uint64_t index, uint64_t before, uint64_t& after) const {
    uint64_t part = 0;
    if (index <= groups_[g].unchecked_limit) [[likely]] {
      part = contribution(g, index);
    } else if (!checked_contribution(g, index, part)) {
      return false;
    }
    return !__builtin_add_overflow(before, part, &after);
  }
  // A bound of the contribution of group g for every index up to `highest`; false when it
  // passes 128 bits.
  bool contribution_bound(std::size_t g, uint64_t highest, unsigned __int128& bound) const;
  // The largest index whose contribution bound is at most `share`.
  uint64_t limit_within(std::size_t g, unsigned __int128 share) const;

  std::vector<Axis> axes_;  // the dividing axes of all groups, group after group
  std::vector<GroupAxes> groups_;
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
      if (!indexer_->add_group(g, indices[g], sums_before_[g], sums_before_[g + 1])) {
        kept_ = g;
        return DivisorIndexer::offset_overflow(indices);
      }
      indices_[g] = indices[g];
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
