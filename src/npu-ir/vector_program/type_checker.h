// The shapes that vector-ops expressions compute, from the shapes of their operands.
//
// A binary expression broadcasts its operands' axes by tag: the shorter axis list (the rhs
// when as long) must name only tags of the other; shared tags must agree in size or be 1.
// The result follows the longer list's order (the lhs's when as long):
//   [N=4, C=8] with [C=1] -> [N=4, C=8];  [C=8] with [N=4, C=8] -> [N=4, C=8]
// An operand of volume 1 (a tagged kind) gives the other operand unchanged. Two symbolic
// kinds of the same kind merge symbolically; every other pair merges as tagged shapes.
// A reduction by position keeps the axes with size 1; by label it removes them.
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

base::Result<npu_ir_common::Shape, base::Report> broadcast_shape(npu_ir_common::Shape lhs, npu_ir_common::Shape rhs);

struct ReducedShape {
  // The positions of the reduced axes within the partitioning class.
  std::vector<uint64_t> positions;
  npu_ir_common::Shape shape;
};

// The shape a reduction over `axes` leaves, for the tagged kinds (TaggedShape,
// DynamicTaggedShape): "undefined axis to reduce" for a position past the axes or a label
// no axis carries.
base::Result<ReducedShape, base::Report> reduce_shape(npu_ir_common::Shape shape, const AxisSelector& axes);

}  // namespace npu_ir
