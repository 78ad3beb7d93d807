// The shapes that vector-ops expressions compute, from the shapes of their operands.
//
// A binary expression broadcasts its operands' axes by tag: the shorter axis list (the rhs
// when as long) must name only tags of the other; shared tags must agree in size or be 1.
// The result follows the longer list's order (the lhs's when as long):
//   [N=4, C=8] with [C=1] -> [N=4, C=8];  [C=8] with [N=4, C=8] -> [N=4, C=8]
// Two placed operands of one kind (projection, buffer or multi-part shapes) give the layout of
// one of them (a projection rebuilt with contiguous strides). An operand of volume 1 (a tagged
// kind) gives the other operand unchanged. Two symbolic kinds of the same kind merge
// symbolically; every other pair merges as tagged shapes.
// A reduction by position keeps the axes with size 1; by label it removes them from the
// in-slice axes and gives the positions of the partitioning axes it names.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_ir {

base::Result<std::vector<npu_ir_common::TaggedAxis>, base::Report> broadcast_tagged_axes(
    std::span<const npu_ir_common::TaggedAxis> lhs, std::span<const npu_ir_common::TaggedAxis> rhs);
base::Result<std::vector<npu_ir_common::DynamicTaggedAxis>, base::Report> broadcast_tagged_axes(
    std::span<const npu_ir_common::DynamicTaggedAxis> lhs, std::span<const npu_ir_common::DynamicTaggedAxis> rhs);

// Of two partitioned layouts, the one the other broadcasts into: their paired partitioning
// axes must agree in volume ("shape should be compatible(lhs: {}, rhs: {})"), and a layout
// broadcast both ways without a dummy axis on either side is "unable to calculate broadcasted
// shape(lhs: {}, rhs: {})"; the laying out of either in the other fails with its own error.
base::Result<npu_ir_common::MultiShape, base::Report> broadcast_partitioned_shape(npu_ir_common::MultiShape lhs,
                                                                                  npu_ir_common::MultiShape rhs);
base::Result<npu_ir_common::BufferShape, base::Report> broadcast_partitioned_shape(npu_ir_common::BufferShape lhs,
                                                                                   npu_ir_common::BufferShape rhs);

base::Result<npu_ir_common::Shape, base::Report> broadcast_shape(npu_ir_common::Shape lhs, npu_ir_common::Shape rhs);

struct ReducedShape {
  // The positions of the reduced axes within the partitioning class.
  std::vector<uint64_t> positions;
  npu_ir_common::Shape shape;
};

// The shape a reduction over `axes` leaves: "undefined axis to reduce" for a position past
// the axes or a label no axis carries; a label reduction over an axis without a label is
// refused. The tagged kinds reduce their own axes (their tags kept); the other kinds go
// through their multi-part form (npu_ir_common::to_symbolic_multi_shape, whose error is the result)
// and come back as a projection or buffer shape, a strided shape as a tagged shape, every
// other kind as the multi-part shape.
base::Result<ReducedShape, base::Report> reduce_shape(npu_ir_common::Shape shape, const AxisSelector& axes);

}  // namespace npu_ir
