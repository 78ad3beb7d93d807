#include "npu-executor-common/routines/divisor_walk.h"

#include <algorithm>
#include <utility>

namespace npu_executor_common {

DivisorWalk::DivisorWalk(const DivisorIndexer& indexer, std::vector<IndexRange> ranges)
    : indexer_(&indexer), ranges_(std::move(ranges)), checked_product_(ranges_), checked_offsets_(indexer) {
  const std::size_t groups = indexer.group_count();
  const bool shaped = groups != 0 && ranges_.size() == groups &&
                      std::ranges::none_of(ranges_, [](const IndexRange& range) { return range.begin >= range.end; });
  if (!shaped) return;
  // The largest offset the ranges can reach must fit 64 bits.
  unsigned __int128 highest = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    unsigned __int128 bound = 0;
    if (!indexer.contribution_bound(g, ranges_[g].end - 1, bound)) return;
    if (__builtin_add_overflow(highest, bound, &highest)) return;
  }
  if (highest > UINT64_MAX) return;
  for (std::size_t g = 0; g < groups; ++g) {
    const DivisorIndexer::GroupAxes& group = indexer.groups_[g];
    const std::size_t first = axes_.size();
    for (std::size_t k = group.first; k < group.end; ++k) {
      axes_.push_back({indexer.axes_[k].stride, indexer.axes_[k].divisor, 0, 0});
    }
    // The axis that takes the remaining index; none when it would add nothing.
    if (group.tail_stride != 0) axes_.push_back({group.tail_stride, 1, 0, 0});
    groups_.push_back({first, axes_.size()});
  }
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
