// The binary element-wise drivers: an operator computed on two operand tensors into a fresh
// buffer for the output record. A driver views the operands through the host scalars of its
// element types (refused with "Invalid type reference of `{}` to tensor of type `{}`"), makes
// the output's buffer at the byte size of the output's shape, broadcasts both operands to that
// shape (trailing axes aligned; an operand that does not fit, which a model's shapes can
// make, is refused with an error naming both shapes) and runs the element-wise kernel of its
// element types. Bytes of a strided output that its shape does not address are zero.
//
// The triple of element kinds (left, right, output) picks the driver once per call from one
// table; a triple without a driver is refused with an error:
//   Add, Sub, Mul, Div   "not implemented: Add" (the operator's name)
//   Max, Min             "not implemented: Max - (Float32, Int8) -> Float32" (the kinds'
//                        debug forms)
//   LessThanOrEqual,     chosen by the left kind alone (the views check the others); an
//   Equal                unserved left kind, and LessThanOrEqual on Bool: "not yet implemented"
//   BitAnd, BitOr        the stored words of one width class, whatever the kinds; other
//                        widths: "not implemented: BitAnd - (FourBits, FourBits) -> FourBits"
//                        (the left operand's width); a left operand without a width class
//                        (RawInt5, RawInt9): "internal error: entered unreachable code"
// Quantized Int32 sums and differences bring the right operand to the left operand's zero point
// and scale, saturate, and requantize into the output's kind (Int32 or Int8). The quantized
// 8-bit products read the three kinds' parameters where they compute elements: after the views
// are taken, and not at all for an output without elements.
// RawInt4 operands are decoded first.
#pragma once

#include <cstdint>
#include <optional>

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/elementwise/binary_op.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

// The output's new buffer; `out` gives the shape and element type, its own buffer is unused.
// Nothing the caller holds is changed.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_binary(BinaryOp op, const npu_ir_common::TensorLike& lhs,
                                                                     const npu_ir_common::TensorLike& rhs,
                                                                     const npu_ir_common::TensorLike& out);

namespace binary_routes {
struct BinaryCall;
}  // namespace binary_routes

// What calculate_binary decides from the three records' shapes and element types alone, for
// records that keep them from run to run (a plan's working map): the three are dense
// row-major tensors of one shape, every type check passes, and the kernel takes them as one
// run of `count` elements. Only the buffers are looked at again in each run.
struct DenseBinary {
  BinaryOp op;
  void (*kernel)(const binary_routes::BinaryCall&);
  uint64_t count;
  uint64_t lhs_bytes;  // what the operands' buffers hold at least
  uint64_t rhs_bytes;
  uint64_t out_bytes;
  bool lhs_offered;  // an operand of the output's width, which the output may take in place
  bool rhs_offered;
};

// A DenseBinary, decided once.
using PlannedBinary = DenseBinary;

// None when calculate_binary would go another way for these records whatever their buffers.
std::optional<PlannedBinary> plan_dense_binary(BinaryOp op, const npu_ir_common::TensorLike& lhs,
                                               const npu_ir_common::TensorLike& rhs,
                                               const npu_ir_common::TensorLike& out);
// calculate_binary(plan.op, lhs, rhs, out) for records the plan was made from (their shapes
// and element types unchanged); none, without any effect, when an operand's buffer holds too
// few bytes, for calculate_binary to decide.
std::optional<npu_ir_common::IrBuffer> calculate_dense_binary(const PlannedBinary& plan,
                                                              const npu_ir_common::TensorLike& lhs,
                                                              const npu_ir_common::TensorLike& rhs,
                                                              const npu_ir_common::TensorLike& out);

// 0 - x, the zero operand of x's shape and element type holding x's zero point.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_neg(const npu_ir_common::TensorLike& x,
                                                                  const npu_ir_common::TensorLike& out);

}  // namespace npu_executor_common
