// The contraction of a tensor-unit contraction operator, once its input is prepared: the input
// and the filter are aligned on the tile axes of the operator's `inner` record (each gets one
// axis per tile axis in tile order, the axes it is repeated along as stride-0 axes), multiplied
// and reduced over the axes the output does not keep.
//
// Float operands (Float32, Bfloat16, Float16, the 8-bit floats, Float64) are first converted,
// the input to `dpe_element_type` and the filter to `trf_element_type`. Then the pairs:
//   Bfloat16, Float8e4m3 or Float8e5m2 on both sides: the tensor unit's float datapath. Every
//     output position contracts its lanes block by block (a block is one combination of the
//     outer contracted axes, holding the lane levels' elements) through the MAC tree of the
//     element type, which gives one f32 per lane position not contracted; the block results are
//     folded in groups (one group per combination of the allocation levels' contracted axes)
//     and the groups folded in order. `Add` folds by a flushed f32 sum from +0.0 (subnormal sums
//     become signed zeros, NaN 0x7FC00000), `Max` and `Mul` by the maximum from 0xFF7FFFFF with
//     the tree contracting by maximum (a NaN never replaces a number). Result Float32.
//   RawInt8 or Int8 on both sides: (x - zi) x (w - zf) in wrapping 32-bit arithmetic, summed
//     wrapping under `Add`, their maximum under `Max` and `Mul`; zi and zf are the given zero
//     points, else the element types' own (0 for RawInt8). Result RawInt32.
// The result has the output's shape (its quantization dropped); contracted axes that the output
// repeats come back with the reduced values repeated along them.
//
// Errors: "unsupported input types for LowLevelTuContraction (input: {}, filter: {})" for other
// pairs; the float conversions' errors; a shape that is not a projection; "incompatible
// sequences" when an operand's axes are not the tile axes it holds (the input matched by tag and
// size, the filter by tag); the einsum's and the MAC tree's refusals (checked before any work);
// the write into the output's shape. A maximum over no products stops.
#pragma once

#include <cstdint>
#include <optional>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tensor_kernel/kernel_records.h"
#include "npu-ir/tu_contraction/contraction_axes.h"

namespace npu_executor_common {

struct ContractionZeroPoints {
  std::optional<int32_t> input;
  std::optional<int32_t> filter;
};

base::Result<npu_ir_common::TensorLike, base::Report> calculate_tu_contraction(
    npu_ir_common::TensorLike input, npu_ir_common::TensorLike filter, const npu_ir_common::TensorLike& output,
    const npu_ir::TuContractionAxes& inner, ContractionZeroPoints zero_points, npu_ir::tensor_kernel::ReduceKind mode);

}  // namespace npu_executor_common
