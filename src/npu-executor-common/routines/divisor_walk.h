// The offsets of DivisorIndexer::offset_of over every combination of MultiProduct's ranges,
// in the same order, without dividing per position: an odometer over the axes of every group
// that steps the offset by one stride where an axis coordinate grows and takes back the
// coordinates of the axes inside it that return to 0. Each axis counts down the positions left
// before its coordinate grows (its divisor at most), so a step costs a few comparisons and
// additions.
//
// When the largest offset the ranges can reach fits 64 bits the walk needs no checks; otherwise
// it computes each offset through DivisorOffsets, with the same errors at the same positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/report.h"
#include "npu-executor-common/routines/divisor_indexer.h"
#include "npu-executor-common/routines/multi_product.h"

namespace npu_executor_common {

class DivisorWalk {
 public:
  // One range per group of the indexer (held by reference); another count is the error of
  // offset_of at the first call of next.
  DivisorWalk(const DivisorIndexer& indexer, std::vector<IndexRange> ranges);

  // Writes the next offset; false after the last combination, and at an error, which error()
  // then holds (the walk ends there).
  bool next(uint64_t& offset) {
    if (stepping_ && started_) [[likely]] {
      if (step_fastest()) {
        offset = offset_;
        return true;
      }
      return carry(offset);
    }
    return first_or_checked(offset);
  }

  const std::optional<base::Report>& error() const { return error_; }

 private:
  struct Axis {
    uint64_t stride = 0;
    uint64_t divisor = 1;
    uint64_t coordinate = 0;
    uint64_t left = 0;  // positions before the coordinate grows: divisor - 1 - (entering index mod divisor)
  };

  // One step of the last group within its range; false when its range is used up.
  bool step_fastest() {
    if (++index_.back() == ranges_.back().end) return false;
    step_group(groups_.size() - 1);
    return true;
  }

  // The index of group g grew by one: the outermost axis whose coordinate grows takes its
  // stride, the axes inside it start again at 0, those outside count down.
  void step_group(std::size_t g) {
    for (std::size_t k = groups_[g].first; k < groups_[g].end; ++k) {
      Axis& axis = axes_[k];
      if (axis.left != 0) {
        --axis.left;
        continue;
      }
      ++axis.coordinate;
      offset_ += axis.stride;
      axis.left = axis.divisor - 1;
      for (std::size_t inner = k + 1; inner < groups_[g].end; ++inner) {
        offset_ -= axes_[inner].coordinate * axes_[inner].stride;
        axes_[inner].coordinate = 0;
        axes_[inner].left = axes_[inner].divisor - 1;
      }
      return;
    }
  }

  struct GroupAxes {
    std::size_t first = 0;
    std::size_t end = 0;
  };

  bool carry(uint64_t& offset);
  bool first_or_checked(uint64_t& offset);
  // Sets group g's axes for its current index and adds their contribution to the offset.
  void start_group(std::size_t g);
  uint64_t group_contribution(std::size_t g) const;

  const DivisorIndexer* indexer_;
  std::vector<IndexRange> ranges_;
  std::vector<uint64_t> index_;
  std::vector<Axis> axes_;
  std::vector<GroupAxes> groups_;
  uint64_t offset_ = 0;
  bool stepping_ = false;  // the ranges' offsets fit 64 bits and every range has a value
  bool started_ = false;
  bool done_ = false;
  MultiProduct checked_product_;
  DivisorOffsets checked_offsets_;
  std::optional<base::Report> error_;
};

}  // namespace npu_executor_common
