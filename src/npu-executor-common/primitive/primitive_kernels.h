// The kernels of the primitive operators that are not binary element-wise arithmetic (those are
// the binary drivers, elementwise/binary_drivers.h). Each returns the output's new buffer and leaves
// the tensor map and every tensor it reads unchanged; the output record only describes what to
// produce (shape, element type, quantization).
//
// Families:
//   unary math      Sin, Cos, Exp, Log, Sqrt, Erf, Sigmoid, Tanh: the input's real values (f64),
//                   the function, stored as the output's element type (quantized with its own
//                   parameters); the output must have the input's rank.
//   small arms      IsNan, BitNot, FpToFxp, Pow, NegExp, Pad.
//   bit moves       Where, Slide, Stride, GatherElements: stored bits copied by storage width,
//                   NaN payloads, negative zeros and quantized codes unchanged.
//   reduction       Reduce: a left fold in row-major order of the input per output value, on
//                   the stored values (quantized kinds without their parameters).
//
// Errors name what was wrong ("no tensor exists for 3", typed-view refusals, "GatherElements
// index is out of bounds", "incompatible shapes: [2, 3], [2]", "not implemented:
// GatherElements: input/output precision EightBits, indices precision SixtyFourBits", ...).
// What a model's fields, shapes and element types can give to Where, Slide, Stride, Reduce and
// Pad is an error in the words of the stop of the same condition ("not implemented: Performed
// reduce on type Bool", "index out of bounds: the len is 2 but the index is 9", "invalid step:
// 0", ...). Other element types a kernel has no instance for, and shapes that break the
// operator's own invariants, stop with a base::Panic ("not yet implemented", ...).
#pragma once

#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-aten/primitive_op.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

using PrimitiveBuffer = base::Result<npu_ir_common::IrBuffer, base::Report>;

// `kind` is one of the eight unary math kinds (any other stops). The input is looked up first,
// read, then the output.
PrimitiveBuffer calculate_unary_op(npu_ir_aten::PrimitiveOperatorKind kind, npu_ir_common::TensorIndex input,
                                   npu_ir_common::TensorIndex output, const npu_ir_common::TensorLikeMap& tensors);

// One Bool per element: NaN tests of the float kinds, all false for RawInt8, RawUint8, RawInt32
// and RawInt64; other kinds are the error "not yet implemented".
PrimitiveBuffer calculate_is_nan(const npu_ir_common::TensorLike& input, const npu_ir_common::TensorLike& output);
// Logical negation of a Bool tensor; other kinds are the error "not yet implemented".
PrimitiveBuffer calculate_bit_not(const npu_ir_common::TensorLike& input, const npu_ir_common::TensorLike& output);
// Float32 to i32 in the input's layout: nearest, halves away from zero, saturated; a NaN gives
// the i32 extreme of its sign. "PrimitiveOperator::FpToFxp must have f32 input" otherwise.
PrimitiveBuffer fp_to_fxp(const npu_ir_common::TensorLike& input);
// Float32 to E4M3 codes (nearest even, saturated at +-448, NaN 0x7F) in row-major order, for the
// compression of weights to 8-bit floats. The output must be Float8e4m3 and have the input's
// rank: "Fp32ToFp8e4 needs a Float8e4m3 output, not {}" otherwise.
PrimitiveBuffer fp32_to_fp8e4(const npu_ir_common::TensorLike& input, const npu_ir_common::TensorLike& output);
// base ^ exponent over their broadcast shape, in f64, stored as the output's element type.
PrimitiveBuffer calculate_pow(const npu_ir_common::TensorLike& base, const npu_ir_common::TensorLike& exponent,
                              const npu_ir_common::TensorLike& output);
// exp(0 - x): the host difference from zero, then the unary Exp into the input's own type.
PrimitiveBuffer calculate_neg_exp(const npu_ir_common::TensorLike& input);
// The input grown along one axis by `left` and `right` pad values (a strided input is made
// dense first), in the output's layout where that places the elements otherwise.
PrimitiveBuffer calculate_pad(const npu_ir_aten::primitive::Pad& pad, const npu_ir_common::TensorLike& input,
                              const npu_ir_common::TensorLike& output);
// The element offset at which a primitive Slice starts along its axis of `size` positions.
uint64_t slice_start(const npu_ir_aten::primitive::Slice& slice, uint64_t size);

// x where cond, else y, paired by row-major position (no broadcasting). A cond, x or y with
// fewer elements than the output is an error.
PrimitiveBuffer calculate_where(npu_ir_common::TensorIndex cond, npu_ir_common::TensorIndex x,
                                npu_ir_common::TensorIndex y, npu_ir_common::TensorIndex output,
                                const npu_ir_common::TensorLikeMap& tensors);
// output[.., i, j, ..] = input[.., i + j, ..], i at `axis`.
PrimitiveBuffer calculate_slide(const npu_ir_common::TensorLikeMap& tensors, npu_ir_common::TensorIndex input,
                                npu_ir_common::TensorIndex output, uint64_t axis, uint64_t window);
// Every step-th slice along `axis`, from the last one backwards when step < 0.
PrimitiveBuffer calculate_stride(const npu_ir_common::TensorLikeMap& tensors, npu_ir_common::TensorIndex input,
                                 npu_ir_common::TensorIndex output, uint64_t axis, int64_t step);
// `output` (sizes kept, buffer replaced) from `data` with the coordinate along `axis` read from
// `indices` at each position; indices in [-size, size), negative ones from the end.
base::Result<void, base::Report> gather_elements(const npu_ir_common::TensorLike& data,
                                                 npu_ir_common::TensorLike& output,
                                                 const npu_ir_common::TensorLike& indices, uint64_t axis);

// The input folded over `axes` (numbers past the rank and repeats change nothing) by `op`,
// one value per combination of the kept axes, row-major, in the input's host type. Sub and
// Div are the error "No identity value for operator Sub" before the input is read.
PrimitiveBuffer calculate_reduce(const npu_ir_common::TensorLike& input, std::span<const uint64_t> axes,
                                 npu_ir_aten::ReduceOpKind op);

}  // namespace npu_executor_common
