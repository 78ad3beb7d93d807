// The ein-op step of a tensor kernel on the host: lhs and rhs multiplied element by element
// over a common set of tagged axes and the products folded over the reduced axes by the
// reduce's mode (Add, Max or Mul), in f32 (Float32 operands) or wrapping i32 (RawInt32, Int32).
//
// EinOps::calculate: the reduce input's axes without the reduced tags are the output axes
// (Reduce::output_shape); both operands, in their strided form, are permuted to the order
// output tags then reduced tags ("incompatible sequences" when an operand lacks a tag,
// "different length of sequences: from_len ({}) != permutation.len() ({})" when it has other
// axes too); each output element is fold(.. fold(start, lhs[o, r1] x rhs[o, r1]) ..) over the
// reduced positions r in row-major order, so the bytes are the same for any thread count. An
// f32 product with a zero factor is +0.0 (0 x inf and 0 x NaN included); the f32 maximum is NaN
// when either value is, and +0.0 over -0.0. Start values: 0, 1 and -inf (i32: -2^31).
// "unsupported data type: {}" for another lhs type; the typed-view errors when rhs is not of
// lhs's host type.
//
// EinOps::product_element_type: Float32 x Float32 and RawInt32 x RawInt32 keep their type; two
// Int32 give Int32 with the products of the scales (the per-axis operand's scales, on its
// axis, times the per-tensor one's scale, which must have zero point 0).
// Reduce::output_element_type: a per-axis quantized product becomes Int32 on its axis renumbered
// past the reduced ones; "reduce on quantized axis not supported", "reduction on multi
// quantized axes not supported".
#pragma once

#include <cstddef>
#include <span>

#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tensor_kernel/kernel_records.h"

namespace npu_ir::tensor_kernel {

// A reduced tag that the input lacks (or lacks once more) is the error "invalid index".
template <>
base::Result<std::vector<npu_ir_common::TaggedAxis>, base::Report> Reduce::output_shape() const;
template <>
base::Result<npu_ir_common::ElementType, base::Report> Reduce::output_element_type(
    npu_ir_common::ElementType product) const;

template <>
base::Result<npu_ir_common::TensorLike, base::Report> EinOps::calculate(npu_ir_common::TensorLike lhs,
                                                                        npu_ir_common::TensorLike rhs) const;
// EinOps::calculate where the elements of an f32 operand enter the products as its transform
// rewrites them (in place, each from its own value), as if the operand had been transformed
// first; integer operands take none (a transform given for one stops).
struct F32OperandTransforms {
  void (*lhs)(std::span<float>) = nullptr;
  void (*rhs)(std::span<float>) = nullptr;
};
base::Result<npu_ir_common::TensorLike, base::Report> calculate_ein_ops(const EinOps& ein_ops,
                                                                        npu_ir_common::TensorLike lhs,
                                                                        npu_ir_common::TensorLike rhs,
                                                                        const F32OperandTransforms& transforms);

template <>
base::Result<npu_ir_common::ElementType, base::Report> EinOps::product_element_type(npu_ir_common::ElementType lhs,
                                                                                    npu_ir_common::ElementType rhs);

template <>
std::vector<OperandReads<uint64_t>> TensorKernel::operand_reads(const std::vector<OperandGroup>& groups) const;

// The products of two views of equal rank folded over their last `reduced` axes, the result in
// row-major order. A rank that differs, or `reduced` above it, stops; extents that differ are
// the einsum's error. Each operand's elements enter the products through its transform, if any.
template <class T>
using ElementTransform = void (*)(std::span<T>);
template <class T>
base::Result<npu_ir_common::IrBuffer, base::Report> einsum_reduce_trailing(base::NdView<T> lhs, base::NdView<T> rhs,
                                                                           ReduceKind mode, size_t reduced,
                                                                           ElementTransform<T> lhs_transform = nullptr,
                                                                           ElementTransform<T> rhs_transform = nullptr);

extern template base::Result<npu_ir_common::IrBuffer, base::Report> einsum_reduce_trailing(
    base::NdView<float>, base::NdView<float>, ReduceKind, size_t, ElementTransform<float>, ElementTransform<float>);
extern template base::Result<npu_ir_common::IrBuffer, base::Report> einsum_reduce_trailing(base::NdView<int32_t>,
                                                                                           base::NdView<int32_t>,
                                                                                           ReduceKind, size_t,
                                                                                           ElementTransform<int32_t>,
                                                                                           ElementTransform<int32_t>);

}  // namespace npu_ir::tensor_kernel
