/*
 * Computes a two-operand contraction and hands back its data arranged for the output tensor.
 * Control enters at calculate_einsum, which cuts the axis letters to the tensor ranks, insists on
 * one element kind for both operands and the output, and parses the equations into labels. Int8
 * then goes to the quantized path, while the four float kinds run here in f32: operands are
 * widened, contracted, optionally biased, shape-checked and narrowed. A failed parse travels as an
 * unopened result into either path, so errors in reading the operands are reported before errors
 * in the equations.
 */
#include "npu-executor-common/kernels/einsum.h"

#include <fmt/format.h>

#include <bit>
#include <vector>

#include "npu-alu/bf16_rounding.h"
#include "npu-executor-common/elementwise/unary_kernels.h"
#include "npu-executor-common/internal/laid_output.h"
#include "npu-executor-common/kernels/internal/einsum_steps.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "vod-izodo/einsum_contractions.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using EinsumBuffer = base::Result<IrBuffer, base::Report>;

// The operand's elements as f32: a Float32 tensor is viewed in place, the narrow kinds widened
// into `widened` by the element kernels (bf16 subnormals to the zero of their sign, every NaN
// 0x7FC00000; the 8-bit floats exactly).
template <class E, base::NdArray<float> (*widen)(base::NdView<E>)>
base::Result<base::NdView<float>, base::Report> widen_into(const TensorLike& tensor, base::NdArray<float>& widened) {
  // The returned view points into `widened`, so the caller must own that array and keep it alive
  // for as long as the view is read.
  widened = widen(VL_TRY(tensor.view<E>()));
  return widened.view();
}

base::Result<base::NdView<float>, base::Report> f32_operand(const TensorLike& tensor, base::NdArray<float>& widened) {
  switch (tensor.element_type.kind()) {
    case ElementKind::Bfloat16: return widen_into<npu_ir_common::bf16, bf16_array_to_f32>(tensor, widened);
    case ElementKind::Float8e4m3: return widen_into<npu_ir_common::f8_e4, f8_e4m3_array_to_f32>(tensor, widened);
    case ElementKind::Float8e5m2: return widen_into<npu_ir_common::f8_e5, f8_e5m2_array_to_f32>(tensor, widened);
    // Float32 is the one kind that gets here from calculate_einsum, which rejects the rest
    // beforehand; `widened` then stays empty.
    default: return tensor.view<float>();
  }
}

// To nearest with ties to even; NaN 0x7FC0, f32 subnormals signed zeros, overflow infinite.
uint16_t einsum_bf16(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  // With the sign masked off, 0x7F800000 is infinity and anything larger is a NaN, whose sign and
  // payload are dropped.
  if ((bits & 0x7FFFFFFF) > 0x7F800000) return 0x7FC0;
  // A zero exponent field covers both zeros and subnormals, and just the sign survives: 0x80000001
  // becomes 0x8000.
  if ((bits & 0x7F800000) == 0) return static_cast<uint16_t>((bits >> 16) & 0x8000);
  return npu_alu::bf16_narrow_nearest_even(bits);
}

template <class Code, class Narrow>
IrBuffer narrowed(const base::NdArray<float>& values, Narrow narrow) {
  std::vector<Code> codes(values.size());
  std::ranges::transform(values.elements(), codes.begin(), narrow);
  return IrBuffer::from_vec(std::move(codes));
}

// The equations are checked when the contraction runs, after the operands were read.
EinsumBuffer calculate_einsum_float(const TensorLike& lhs, const TensorLike& rhs, const TensorLike& output,
                                    const TensorLike* bias, const base::Result<EinsumLabels, base::Report>& read,
                                    std::string_view output_tags, std::string_view bias_tags) {
  // Declared at function scope because the views below may point into these arrays until the
  // contraction has finished.
  base::NdArray<float> lhs_widened;
  base::NdArray<float> rhs_widened;
  const base::NdView<float> lhs_view = VL_TRY(f32_operand(lhs, lhs_widened));
  const base::NdView<float> rhs_view = VL_TRY(f32_operand(rhs, rhs_widened));
  if (!read) return base::unexpected(read.error());
  const EinsumLabels& labels = *read;
  using Operand = vod_izodo::EinsumOperand<float>;
  // Letters absent from labels.output are summed away by the Add fold; the result has one axis per
  // output label, in the output equation's order.
  base::NdArray<float> result = VL_TRY(vod_izodo::einsum_fold<float>(
      vod_izodo::Einsum<float, float>::make(Operand::make(lhs_view, labels.lhs), Operand::make(rhs_view, labels.rhs),
                                            labels.output),
      vod_izodo::ReduceMode::Add));
  // The bias is added while the sums are still f32, so a narrow output is rounded once, after the
  // addition. It must be viewable as float even when the operands are a narrow kind.
  if (bias != nullptr) {
    const base::NdView<float> bias_view = VL_TRY(bias->view<float>());
    result = VL_TRY(accumulate_by_tags(std::move(result), output_tags, bias_view, bias_tags));
  }
  // Checked before narrowing because the returned buffer carries no shape that a later step could
  // compare.
  VL_TRY(check_einsum_output(result.shape(), output));
  switch (output.element_type.kind()) {
    case ElementKind::Bfloat16: return narrowed<uint16_t>(result, einsum_bf16);
    case ElementKind::Float8e4m3: return narrowed<uint8_t>(result, npu_ir_common::f32_to_f8_e4m3);
    case ElementKind::Float8e5m2: return narrowed<uint8_t>(result, npu_ir_common::f32_to_f8_e5m2);
    default: return IrBuffer::from_vec(std::move(result).into_elements());
  }
}

bool einsum_kind(ElementKind kind) {
  return kind == ElementKind::Float32 || kind == ElementKind::Bfloat16 || kind == ElementKind::Float8e4m3 ||
         kind == ElementKind::Float8e5m2 || kind == ElementKind::Int8;
}

}  // namespace

EinsumBuffer calculate_einsum(const TensorLike& lhs, const TensorLike& rhs, const TensorLike& output,
                              const TensorLike* bias, const EinsumEquations& equations) {
  // These tags serve to align the bias, and being cut to the rank they may be shorter than the
  // equation. The labels below use the whole output equation, so "abc" for a rank 2 output gives
  // tags "ab" but a rank 3 result, which cannot pass the shape check.
  const std::string_view output_tags = VL_TRY(axis_letters(equations.output, output.shape.ndim()));
  const std::string_view bias_tags =
      bias == nullptr ? std::string_view() : VL_TRY(axis_letters(equations.bias, bias->shape.ndim()));
  const ElementKind kind = lhs.element_type.kind();
  if (!einsum_kind(kind) || rhs.element_type.kind() != kind || output.element_type.kind() != kind) {
    return base::unexpected(base::Report("Einsum"));
  }
  // Deliberately not unwrapped with VL_TRY: each path opens it after reading its operands, which
  // fixes which error wins when both are bad.
  base::Result<EinsumLabels, base::Report> labels = einsum_labels(equations, lhs.shape.ndim(), rhs.shape.ndim());
  if (kind == ElementKind::Int8) {
    // The prefix is rebuilt from the equations since a failed parse yields no labels.text. For
    // "ab,bc->ad" the message reads "ab,bc->ad: Requested output contains an index not found in
    // inputs".
    if (!labels) {
      labels = base::unexpected(base::Report(
          fmt::format("{},{}->{}: {}", equations.lhs, equations.rhs, equations.output, labels.error().message())));
    }
  }
  // The result is dense in row-major order of the output's sizes; an output laid out otherwise
  // receives it at its own positions.
  IrBuffer result = VL_TRY(kind == ElementKind::Int8
                               ? calculate_einsum_int8(lhs, rhs, output, bias, labels, output_tags, bias_tags)
                               : calculate_einsum_float(lhs, rhs, output, bias, labels, output_tags, bias_tags));
  return dense_in_layout_of(output, std::move(result));
}

}  // namespace npu_executor_common
