// Binary element-wise kernels: every element of an output set to a function of the two
// operand elements at its index, for one operator and the element types of the left operand,
// the right operand and the output.
//
// One table of routes picks the kernel from (operator, left kind, right kind, output kind);
// the kernels are compiled in a few translation units, by family:
//   integers   Add, Sub, Mul of raw integers wrap on their width (one kernel per width serves
//              signed and unsigned); i8 products into i32 and i8 differences into i9 are exact;
//              RawInt4 - RawInt4 -> RawInt5 on decoded operands; Int32 Add and Sub saturate
//              (the stored sum, which the calculation then requantizes)
//   floats     f32 Add, Sub, Mul, Div; bf16 Add, Sub, Mul, Div (widened quietly, narrowed to
//              nearest even); f32 + f32 -> bf16; bf16 x bf16 -> f32 (widened with flushing);
//              fp8 x fp8 -> f32 for E4M3 and E5M2
//   quantized  Uint8 and Int8 Add and Sub in fixed point, Int8 - Int8 -> Int32; Uint8 and Int8
//              Mul, Int8 x Int8 -> Int32, through their zero points and scales
//   primitive  Max and Min (f64, f32, bf16, i8 and i32 codes; a NaN on the left wins, then one
//              on the right; equal values give the right operand); BitAnd and BitOr on the
//              stored words of any width class (left, right and output of one width);
//              LessThanOrEqual and Equal into Bool (the right operand of an i8, u8 or i32 kind
//              may be its quantized twin; Bool has Equal alone)
// The quantized Add and Sub put the operand of the larger scale first and build their
// fixed-point parameters from the three element types, the quantized Mul binds its product to
// them; the kernels themselves read nothing else.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "base/result.h"
#include "npu-executor-common/elementwise/binary_op.h"
#include "npu-executor-common/elementwise/element_view.h"
#include "npu-ir-common/element/element_kind.h"

namespace npu_executor_common {

namespace binary_error {

struct NoKernel {
  BinaryOp op = BinaryOp::Add;
  npu_ir_common::ElementKind lhs = npu_ir_common::ElementKind::Float32;
  npu_ir_common::ElementKind rhs = npu_ir_common::ElementKind::Float32;
  npu_ir_common::ElementKind output = npu_ir_common::ElementKind::Float32;
  friend bool operator==(const NoKernel&, const NoKernel&) = default;
};
VL_RECORD(NoKernel, "NoKernel", op, lhs, rhs, output)

// `operand` is "lhs" or "rhs".
struct NotBroadcastable {
  std::string operand;
  std::vector<size_t> shape;
  std::vector<size_t> output_shape;
  friend bool operator==(const NotBroadcastable&, const NotBroadcastable&) = default;
};
VL_RECORD(NotBroadcastable, "NotBroadcastable", operand, shape, output_shape)

}  // namespace binary_error

// Each variant's message is written beside it in `format_display` (binary_kernels.cpp).
class BinaryKernelError : public std::variant<binary_error::NoKernel, binary_error::NotBroadcastable> {
 public:
  using variant::variant;
  friend bool operator==(const BinaryKernelError&, const BinaryKernelError&) = default;
  friend fmt::appender format_display(fmt::appender out, const BinaryKernelError& error);
};

// Sets every element of `output` to `lhs` op `rhs`, the operands broadcast to the output's
// shape (trailing axes aligned, axes of length 1 repeated). The output is written by this call
// alone and must not overlap the operands. Fails, writing nothing, when no kernel serves the
// element kinds or an operand cannot be broadcast. Above about a million elements the work is
// shared by oneTBB's threads; the bytes written do not depend on their number.
base::Result<void, BinaryKernelError> compute_binary(BinaryOp op, const ElementViewMut& output, const ElementView& lhs,
                                                     const ElementView& rhs);

}  // namespace npu_executor_common
