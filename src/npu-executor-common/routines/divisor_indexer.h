// Element offsets from linear indices, one index per group of axes. Each axis of a group has
// an element stride and a divisor: walking the group's axes in order, the axis coordinate is
// the remaining index divided by the divisor, which leaves the remainder for the next axis.
// The offset is the sum of coordinate * stride over every axis of every group: with strides
// [12, 1], divisors [4, 1] and index 9, 2 * 12 + 1 * 1 = 25.
//
// The groups are checked once, when the indexer is made; offsets are computed in checked
// arithmetic.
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
  // A divisor that is a power of two divides by a shift and takes the remainder by a mask.
  struct Axis {
    uint64_t stride = 0;
    uint64_t divisor = 1;
    uint8_t shift = 0;
    bool by_shift = true;
  };

  DivisorIndexer() = default;

  std::vector<Axis> axes_;  // the axes of all groups, group after group
  std::vector<std::size_t> group_ends_;
};

}  // namespace npu_executor_common
