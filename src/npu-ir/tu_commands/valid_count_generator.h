// The valid-count generator: a tensor's original axes laid out over a buffer shape's five parts,
// where an axis may be split into pieces spread over the parts and the layout may hold more
// positions than the axis has. Construction checks that every padded axis is split in a way
// the tensor unit's valid-count logic supports; the generator then gives the loop levels and
// limits of the slot walk and the validity mask, one flag per element slot of the layout.
#pragma once

#include <cstdint>
#include <map>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/valid_count_walks.h"

namespace npu_ir {

// One axis of the buffer shape that belongs to an original axis: its position in its part, its
// size, the stride of its LabelStride tag (in elements of the original axis) and its part.
using AxisPiece = LabelMatch;

namespace valid_count_entry {
// An original axis whose layout is padded, its pieces outermost (largest stride) first.
struct PaddedAxis {
  npu_ir_common::TaggedAxis original_axis;
  std::vector<AxisPiece> pieces;
  uint64_t dim = 0;
  friend bool operator==(const PaddedAxis&, const PaddedAxis&) = default;
};
VL_RECORD(PaddedAxis, "PaddedAxis", original_axis, pieces, dim)
// Padding of the tail axis that no original axis covers; `size` is the tail axis's size.
struct PaddedTail {
  uint64_t dim = 0;
  uint64_t size = 0;
  friend bool operator==(const PaddedTail&, const PaddedTail&) = default;
};
VL_RECORD(PaddedTail, "PaddedTail", dim, size)
}  // namespace valid_count_entry

struct ValidCountEntry : std::variant<valid_count_entry::PaddedAxis, valid_count_entry::PaddedTail> {
  using variant::variant;
  uint64_t dim() const;
};

class ValidCountGenerator {
 public:
  // Checks the layout of the original axes (each labelled) over the shape and builds the
  // generator, or fails with the first broken rule. A tail alignment of 0 is an error.
  static base::Result<ValidCountGenerator, base::Report> create(npu_ir_common::BufferShape shape,
                                                                std::vector<npu_ir_common::TaggedAxis> original_axes,
                                                                bool allow_partition_tail_padding);

  // The checks that end the construction: original tags of stride 1 without duplicate labels,
  // a tail aligned to ve_max_access_width, the partitioning axes of the tail's label covering
  // the original size (unless partition-tail padding is allowed).
  base::Result<void, base::Report> validate() const;

  // One level per axis of the normalised shape, innermost first, unit levels outside the tail
  // dropped and contiguous levels of one dimension and part merged below 65536 (the
  // dimension_items error for a strided entry on an axis without a stride).
  base::Result<std::vector<LoopLevel>, base::Report> loop_levels() const;
  // The original size of each entry's axis (the tail size for uncovered padding), by dim.
  std::vector<uint64_t> limits() const;
  // One byte per element slot, rows of the chip, cluster, partitioning and in-slice axes, each
  // of the tail's elements (1 where valid) then its alignment padding (0). An error when the
  // partition slots do not pair with the entries (chip, cluster or partitioning sizes that are
  // no powers of two).
  base::Result<std::vector<uint8_t>, base::Report> validity_mask() const;

  const npu_ir_common::BufferShape& shape() const { return shape_; }
  const std::vector<npu_ir_common::TaggedAxis>& original_axes() const { return original_axes_; }
  const std::map<npu_ir_common::AxisTag, ValidCountEntry>& entries() const { return entries_; }
  bool allow_partition_tail_padding() const { return allow_partition_tail_padding_; }

 private:
  npu_ir_common::BufferShape shape_;
  std::vector<npu_ir_common::TaggedAxis> original_axes_;
  std::map<npu_ir_common::AxisTag, ValidCountEntry> entries_;
  bool allow_partition_tail_padding_ = false;
};

// The valid-count generator of a buffer layout: the shape split into its five parts, the
// entries of the padded original axes found by the label search and the split checks of
// ValidCountGenerator::create, whose error report is returned unchanged. The global adder tree
// and the local vector reduce tree pass allow_partition_tail_padding false.
base::Result<ValidCountGenerator, base::Report> to_buffer_strided_shape(
    npu_ir_common::BufferShape shape, std::vector<npu_ir_common::TaggedAxis> original_axes,
    bool allow_partition_tail_padding);

}  // namespace npu_ir
