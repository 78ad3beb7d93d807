#include "npu-executor-common/routines/divisor_walk.h"

#include <algorithm>
#include <utility>

namespace npu_executor_common {

namespace {

// The largest coordinate times stride sum the ranges can reach, or nothing beyond 64 bits.
// Axis 0 of a group sees the group's index, each later axis a remainder below the divisor of
// the axis before it.
template <class Axes>
bool offsets_fit(const Axes& axes, std::size_t first, std::size_t end, uint64_t highest_index,
                 unsigned __int128& total) {
  uint64_t entering = highest_index;
  for (std::size_t k = first; k < end; ++k) {
    const uint64_t coordinate = entering / axes[k].divisor;
    unsigned __int128 step = 0;
    if (__builtin_mul_overflow(static_cast<unsigned __int128>(coordinate), axes[k].stride, &step)) return false;
    if (__builtin_add_overflow(total, step, &total)) return false;
    entering = std::min(entering, axes[k].divisor - 1);
  }
  return true;
}

}  // namespace

DivisorWalk::DivisorWalk(const DivisorIndexer& indexer, std::vector<IndexRange> ranges)
    : indexer_(&indexer), ranges_(std::move(ranges)), checked_product_(ranges_), checked_offsets_(indexer) {
  const std::size_t groups = indexer.group_count();
  const bool shaped = groups != 0 && ranges_.size() == groups &&
                      std::ranges::none_of(ranges_, [](const IndexRange& range) { return range.begin >= range.end; });
  if (!shaped) return;
  unsigned __int128 highest = 0;
  std::size_t first = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::size_t end = indexer.group_ends_[g];
    groups_.push_back({first, end});
    for (std::size_t k = first; k < end; ++k) {
      axes_.push_back({indexer.axes_[k].stride, indexer.axes_[k].divisor, 0, 0});
    }
    if (!offsets_fit(axes_, first, end, ranges_[g].end - 1, highest)) return;
    first = end;
  }
  if (highest > UINT64_MAX) return;
  stepping_ = true;
  for (const IndexRange& range : ranges_) index_.push_back(range.begin);
  for (std::size_t g = 0; g < groups; ++g) start_group(g);
}

void DivisorWalk::start_group(std::size_t g) {
  uint64_t entering = index_[g];
  for (std::size_t k = groups_[g].first; k < groups_[g].end; ++k) {
    Axis& axis = axes_[k];
    axis.coordinate = entering / axis.divisor;
    const uint64_t remainder = entering % axis.divisor;
    axis.left = axis.divisor - 1 - remainder;
    offset_ += axis.coordinate * axis.stride;
    entering = remainder;
  }
}

uint64_t DivisorWalk::group_contribution(std::size_t g) const {
  uint64_t sum = 0;
  for (std::size_t k = groups_[g].first; k < groups_[g].end; ++k) sum += axes_[k].coordinate * axes_[k].stride;
  return sum;
}

bool DivisorWalk::carry(uint64_t& offset) {
  // The last group ran out: it and every group after the one that can still step start again.
  std::size_t g = groups_.size() - 1;
  for (;;) {
    offset_ -= group_contribution(g);
    index_[g] = ranges_[g].begin;
    start_group(g);
    if (g == 0) {
      stepping_ = false;
      done_ = true;
      return false;
    }
    --g;
    if (index_[g] + 1 < ranges_[g].end) {
      ++index_[g];
      step_group(g);
      offset = offset_;
      return true;
    }
  }
}

bool DivisorWalk::first_or_checked(uint64_t& offset) {
  if (done_) return false;
  if (stepping_) {
    started_ = true;
    offset = offset_;
    return true;
  }
  const std::optional<std::span<const uint64_t>> indices = checked_product_.next();
  if (!indices) {
    done_ = true;
    return false;
  }
  base::Result<uint64_t, base::Report> checked = checked_offsets_.offset_of(*indices);
  if (!checked) {
    error_ = std::move(checked).error();
    done_ = true;
    return false;
  }
  offset = *checked;
  return true;
}

}  // namespace npu_executor_common
