// The local vector reduce tree of a tensor-unit pass: inside every vector access, groups of
// neighbouring lanes reduced to one value; then, per slice and accumulation group, the values
// of consecutive accesses folded lane by lane into an accumulator row.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct LocalVectorReduceTree;
}

namespace npu_executor_common {

// LvAdd on Float32, LvAddSat on the 32-bit integers, LvMax and LvMin on both; padded positions
// take the mode's identity first. Floats are canonical throughout (a subnormal its signed zero,
// a NaN 0x7FC00000); maximum ranks +0 above -0, minimum -0 below +0. A group's saturating sum
// is clamped once, the lane pass saturates at every step. LvAdd with a rounding mode keeps all
// adder-tree lanes (-0 made +0) and accumulates nothing. Errors: "unsupported contraction {} for
// element type {}", the layout's refusals, the output shape's. Stops: a group size of 0
// ("attempt to divide by zero"), an LvAdd access of other than four values or a group above
// four, a value count not whole slices and accumulation groups, no value per group or lane
// ("assertion failed: size != 0"), an access longer than the accumulator row.
base::Result<npu_ir_common::TensorLike, base::Report> calculate_local_vector_reduce_tree(
    const npu_ir::LocalVectorReduceTree& tree, const npu_ir_common::IrBuffer& input);

}  // namespace npu_executor_common
