// Sets of the axes of a tensor-unit contraction and the selections over them: which axes of
// a sequence are inside or outside a set, their positions, sizes and size products. An axis is
// in a set when an entry equal to it in every field (tag, size and the four tile flags) is.
//
// An axis sequence is the entries of one or more axis lists read in order; positions count
// from 0 across all of them: for lists of 2 and 3 entries where only the second entry of the
// second list is in the set, the position inside is 3 and those outside are 0, 1, 2 and 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir/tu_contraction/contraction_axes.h"

namespace npu_executor_common {

using ContractionAxisList = std::span<const npu_ir::ContractionAxis>;
using AxisSequence = std::span<const ContractionAxisList>;

class ContractionAxisSet {
 public:
  ContractionAxisSet();
  ~ContractionAxisSet();
  ContractionAxisSet(const ContractionAxisSet&);
  ContractionAxisSet(ContractionAxisSet&&) noexcept;
  ContractionAxisSet& operator=(const ContractionAxisSet&);
  ContractionAxisSet& operator=(ContractionAxisSet&&) noexcept;

  void insert(const npu_ir::ContractionAxis& axis);
  bool contains(const npu_ir::ContractionAxis& axis) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Hash {
    std::size_t operator()(const npu_ir::ContractionAxis& axis) const;
  };
  std::unordered_set<npu_ir::ContractionAxis, Hash> entries_;
};

// Inserts a copy of every axis of the sequence whose contraction flag is set.
void collect_contraction_axes(AxisSequence axes, ContractionAxisSet& set);

// The positions of the axes outside or inside the set, in sequence order.
std::vector<std::size_t> positions_outside(const ContractionAxisSet& set, AxisSequence axes);
std::vector<std::size_t> positions_inside(const ContractionAxisSet& set, AxisSequence axes);
// The sizes of the axes outside the set, in sequence order.
std::vector<uint64_t> sizes_outside(const ContractionAxisSet& set, AxisSequence axes);
// The position of the first axis outside the set; none when every axis is inside.
std::optional<std::size_t> first_position_outside(const ContractionAxisSet& set, AxisSequence axes);
// The product of the sizes of the axes outside or inside the set, 1 for none. Error: a
// product beyond 64 bits ("the product of the axis sizes exceeds 64 bits"), unless a size is 0.
base::Result<uint64_t, base::Report> product_outside(const ContractionAxisSet& set, AxisSequence axes);
base::Result<uint64_t, base::Report> product_inside(const ContractionAxisSet& set, AxisSequence axes);

}  // namespace npu_executor_common
