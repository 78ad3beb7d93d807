// Element moves between strided regions of buffers, and the tensor unit's parallel copy of one
// cluster built on them.
//
// copy_strided_region: the elements of the source region, in row-major order, go to those of
// the destination region in its row-major order, as raw storage units: 1-, 2-, 4- and 8-byte
// words by the element's size (a bfloat16 NaN keeps its payload), 4-bit values unpacked and
// packed again (the destination then on a block of its own). Regions are sizes and strides in
// elements from an element offset. Errors: "shape range({}) exceeds the buffer({}):\n{}" (the
// bytes reached, the buffer's, the layout) for a region that leaves its buffer, as the typed
// views count it ("shape range exceeds the buffer" for a 4-bit source), regions of different
// element counts, 5- and 9-bit types; the destination is then unchanged.
//
// calculate_parallel_copy: with A the partitioning axis and B the in-slice axis (numbered over
// all axes of a buffer shape), each copy takes the layouts of both shapes with A and B cut to
// the copy's sizes and the chip and cluster axes to one position, from the source offsets on A
// and B to the destination offsets, each side based at its cluster's offset. The copy out of
// the input comes first; then each of `ranges_from_output`, in order, copies within the output,
// reading it as the copies before left it and based, on both sides, at the output shape's
// cluster offset. Errors: "input_cluster_offsets.len() ({}) !=
// global_config().num_clusters_per_execution() ({})" (and the same for the output) before
// anything is copied, an axis or cluster past the shapes, and the region copies' errors (the
// first ends the command; copies before it stay).
#pragma once

#include <cstdint>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_ir {
struct CommandParallelCopy;
struct CommandParallelCopyInner;
}  // namespace npu_ir

namespace npu_executor_common {

// One side of a region copy: the buffer, its region and the element the region starts at.
struct RegionOf {
  const npu_ir_common::ShapeWithStride& layout;
  uint64_t offset = 0;
};

base::Result<void, base::Report> copy_strided_region(const npu_ir_common::ElementType& element_type,
                                                     const npu_ir_common::IrBuffer& source, RegionOf source_region,
                                                     npu_ir_common::IrBuffer& destination, RegionOf destination_region);

// One copy of a parallel copy, between the given cluster offsets.
struct ParallelCopySide {
  const npu_ir_common::BufferShape& shape;
  uint64_t cluster_offset = 0;
};
base::Result<void, base::Report> copy_parallel_copy_range(const npu_ir::CommandParallelCopy& command,
                                                          const npu_ir::CommandParallelCopyInner& range,
                                                          const npu_ir_common::IrBuffer& source,
                                                          ParallelCopySide source_side,
                                                          npu_ir_common::IrBuffer& destination,
                                                          ParallelCopySide destination_side);

// The element offsets at which the (chip, cluster) blocks of the layout start, block 0 first:
// the chip then cluster axes, each stepping over the blocks inside it.
base::Result<std::vector<uint64_t>, base::Report> block_offsets(const npu_ir_common::BufferShape& shape);

base::Result<void, base::Report> calculate_parallel_copy(const npu_ir::CommandParallelCopy& command,
                                                         const npu_ir_common::IrBuffer& input,
                                                         npu_ir_common::IrBuffer& output, uint64_t cluster);

}  // namespace npu_executor_common
