/*
 * Turns each group's strides and divisors into axes that divide by multiplying and shifting, and
 * gives each group an index limit up to which offsets are summed without overflow checks.
 * from_groups validates all groups, then builds the axes, and computes the limits last because
 * they are read off the finished axes. One index above its limit sends the whole list to
 * checked_offset_of, which starts over at the first group. The limits come from upper bounds, so
 * such an offset may still fit and is then returned.
 */
#include "npu-executor-common/routines/divisor_indexer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>

namespace npu_executor_common {

namespace {

// With l = floor(log2 d), magic = floor(2^(65 + l) / d) + 1 - 2^64: twice the quotient of
// 2^(64 + l), one more when twice the remainder reaches d, and one more.
uint64_t rounded_up_reciprocal(uint64_t divisor, unsigned log) {
  const unsigned __int128 numerator = static_cast<unsigned __int128>(1) << (64 + log);
  uint64_t magic = static_cast<uint64_t>(numerator / divisor);
  const auto remainder = static_cast<uint64_t>(numerator % divisor);
  // The quotient is at least 2^63, so doubling it wraps, which is the - 2^64 of the formula. For
  // divisor 3, log is 1 and 2^65 leaves remainder 2; since 4 >= 3, one is added to reach
  // floor(2^66 / 3).
  magic += magic;
  const uint64_t twice = remainder * 2;
  // The second test catches a doubled remainder that wrapped, which can happen for divisors above
  // 2^63; its true value then exceeds the divisor.
  if (twice >= divisor || twice < remainder) ++magic;
  return magic + 1;
}

}  // namespace

base::Result<DivisorIndexer, base::Report> DivisorIndexer::from_groups(std::span<const Group> groups) {
  // Checking every group before building any keeps a divisor of 0 away from the reciprocal and its
  // division.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Group& group = groups[g];
    if (group.strides.size() != group.divisors.size()) {
      return base::unexpected(base::Report(fmt::format("indexer group {} has {} strides and {} divisors", g,
                                                       group.strides.size(), group.divisors.size())));
    }
    if (const auto zero = std::ranges::find(group.divisors, uint64_t{0}); zero != group.divisors.end()) {
      return base::unexpected(
          base::Report(fmt::format("indexer group {} has the divisor 0 at axis {}", g, zero - group.divisors.begin())));
    }
  }
  DivisorIndexer indexer;
  for (const Group& group : groups) {
    GroupAxes axes{indexer.axes_.size(), indexer.axes_.size(), 0};
    for (std::size_t k = 0; k < group.divisors.size(); ++k) {
      const uint64_t divisor = group.divisors[k];
      if (divisor == 1) {
        // Without a divisor 1 the tail stride stays 0 and the last remainder is dropped: divisors
        // [4] and index 9 contribute 2 * stride, and the leftover 1 counts for nothing.
        axes.tail_stride = group.strides[k];
        break;
      }
      Axis axis{group.strides[k], divisor};
      if (std::has_single_bit(divisor)) {
        // divide() always shifts by one before this shift, so divisor 8 stores 2 for a total of 3.
        axis.shift = static_cast<uint8_t>(std::countr_zero(divisor) - 1);
      } else {
        const auto log = static_cast<unsigned>(std::bit_width(divisor) - 1);
        axis.magic = rounded_up_reciprocal(divisor, log);
        axis.shift = static_cast<uint8_t>(log);
      }
      indexer.axes_.push_back(axis);
    }
    axes.end = indexer.axes_.size();
    indexer.groups_.push_back(axes);
  }
  // With n groups each contribution is at most UINT64_MAX / n, so their plain sum cannot wrap. The
  // max avoids a division by 0 when there are no groups.
  const unsigned __int128 share = UINT64_MAX / std::max<std::size_t>(groups.size(), 1);
  for (std::size_t g = 0; g < indexer.groups_.size(); ++g)
    indexer.groups_[g].unchecked_limit = indexer.limit_within(g, share);
  return indexer;
}

uint64_t DivisorIndexer::limit_within(std::size_t g, unsigned __int128 share) const {
  const auto within = [&](uint64_t highest) {
    unsigned __int128 bound = 0;
    return contribution_bound(g, highest, bound) && bound <= share;
  };
  // Ruling out the top value first makes `high` start as an index not within; `low` may start at 0
  // because index 0 has the bound 0.
  if (within(UINT64_MAX)) return UINT64_MAX;
  // The bound grows with the index: the largest index within, between `low` (within) and
  // `high` (not).
  uint64_t low = 0;
  uint64_t high = UINT64_MAX;
  while (high - low > 1) {
    const uint64_t middle = low + (high - low) / 2;
    (within(middle) ? low : high) = middle;
  }
  return low;
}

bool DivisorIndexer::contribution_bound(std::size_t g, uint64_t highest, unsigned __int128& bound) const {
  const GroupAxes& group = groups_[g];
  // Axis k sees at most `entering`: the group's index for the first, then a remainder below
  // the divisor before it.
  uint64_t entering = highest;
  bound = 0;
  const auto add = [&](uint64_t coordinate, uint64_t stride) {
    unsigned __int128 step = 0;
    return !__builtin_mul_overflow(static_cast<unsigned __int128>(coordinate), stride, &step) &&
           !__builtin_add_overflow(bound, step, &bound);
  };
  for (std::size_t k = group.first; k < group.end; ++k) {
    if (!add(entering / axes_[k].divisor, axes_[k].stride)) return false;
    // Quotient and remainder are bounded separately, so the bound can exceed any real
    // contribution: strides [12, 1], divisors [4, 1] and highest 9 give 2 * 12 + 3 * 1 = 27, while
    // index 9 itself gives 25.
    entering = std::min(entering, axes_[k].divisor - 1);
  }
  return add(entering, group.tail_stride);
}

bool DivisorIndexer::checked_contribution(std::size_t g, uint64_t index, uint64_t& sum) const {
  const GroupAxes& group = groups_[g];
  bool overflow = false;
  sum = 0;
  const auto add = [&](uint64_t coordinate, uint64_t stride) {
    uint64_t step = 0;
    overflow |= __builtin_mul_overflow(coordinate, stride, &step);
    overflow |= __builtin_add_overflow(sum, step, &sum);
  };
  // divide() leaves the remainder in `index`, so the axes must run in order and the tail term must
  // come last.
  for (std::size_t k = group.first; k < group.end; ++k) add(divide(axes_[k], index), axes_[k].stride);
  add(index, group.tail_stride);
  // After a false result `sum` holds a wrapped value and must not be used.
  return !overflow;
}

base::Result<uint64_t, base::Report> DivisorIndexer::checked_offset_of(std::span<const uint64_t> indices) const {
  uint64_t offset = 0;
  for (std::size_t g = 0; g < indices.size(); ++g) {
    // The running offset goes in by value and comes back by reference, so one variable can serve
    // as both. The number of indices must already match the groups, which offset_of checks.
    if (!add_group(g, indices[g], offset, offset)) return offset_overflow(indices);
  }
  return offset;
}

base::Unexpected<base::Report> DivisorIndexer::count_mismatch(std::size_t indices) const {
  return base::unexpected(base::Report(fmt::format("{} indices for an indexer of {} groups", indices, groups_.size())));
}

base::Unexpected<base::Report> DivisorIndexer::offset_overflow(std::span<const uint64_t> indices) {
  return base::unexpected(base::Report(fmt::format("the offset of the indices {} exceeds 64 bits", indices)));
}

}  // namespace npu_executor_common
