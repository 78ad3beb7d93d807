/*
 * Multiplies two tensors element by element and folds the products in three stages: derive the
 * result's axes and element type, permute both operands so the reduced axes come last, then fold
 * over those trailing axes. calculate_ein_ops drives the stages, and their order matters.
 * Reduce::output_element_type panics on a tag that Reduce::output_shape would already have refused
 * with an error, and the host type can be chosen from lhs alone because
 * EinOps::product_element_type has refused operands of different kinds.
 * TensorKernel::operand_reads stands apart and only resolves read indices to pointers.
 */
#include "npu-ir/tensor_kernel/ein_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/panic.h"
#include "npu-ir-common/access/tensor_permute.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "vod-izodo/einsum_contractions.h"

namespace npu_ir::tensor_kernel {

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::TensorLike;

// The quantization info is only reached for quantized types; the test order guards the
// dereference.
bool per_axis(const ElementType& type) { return type.is_quantized() && !type.quantization_info()->axes.empty(); }

vod_izodo::ReduceMode reduce_mode(ReduceKind kind) {
  switch (kind) {
    case ReduceKind::Add: return vod_izodo::ReduceMode::Add;
    case ReduceKind::Max: return vod_izodo::ReduceMode::Max;
    case ReduceKind::Mul: return vod_izodo::ReduceMode::Mul;
  }
  // Reached only by a value outside the enumerators, since each case returns.
  base::panic_unreachable();
}

// For each tag of `order`, the position of the first unused equal tag among the operand's.
base::Result<std::vector<uint64_t>, base::Report> permutation_from_sequences(const std::vector<const AxisTag*>& from,
                                                                             const std::vector<AxisTag>& order) {
  std::vector<bool> used(from.size(), false);
  std::vector<uint64_t> permutation;
  for (const AxisTag& tag : order) {
    size_t found = from.size();
    for (size_t k = 0; k < from.size(); ++k) {
      // Marking positions as used lets a repeated tag match a different axis each time: operand
      // tags [A, B, A] in the order [A, A, B] give [0, 2, 1]. Without it both A's would map to
      // axis 0.
      if (!used[k] && *from[k] == tag) {
        found = k;
        break;
      }
    }
    if (found == from.size()) return base::unexpected(base::Report("incompatible sequences"));
    used[found] = true;
    permutation.push_back(found);
  }
  // Each tag of `order` has found its own axis by now, so a difference means the operand has axes
  // left over, such as three axes against an order of two.
  if (from.size() != permutation.size()) {
    return base::unexpected(base::Report(fmt::format(
        "different length of sequences: from_len ({}) != permutation.len() ({})", from.size(), permutation.size())));
  }
  return permutation;
}

// The operand in its strided form with its axes in `order`.
base::Result<TensorLike, base::Report> aligned_operand(const TensorLike& operand, const std::vector<AxisTag>& order) {
  // The permutation must be computed from the tags of this converted tensor, not of `operand`,
  // because it is applied to the converted tensor's axes.
  TensorLike aligned = VL_TRY(operand.with_original_shape());
  const std::vector<uint64_t> permutation = VL_TRY(permutation_from_sequences(aligned.shape.iter_axis_tags(), order));
  VL_TRY(npu_ir_common::permute_axes(aligned, permutation));
  return aligned;
}

template <class T>
base::Result<npu_ir_common::IrBuffer, base::Report> reduce_typed(const TensorLike& lhs, const TensorLike& rhs,
                                                                 ReduceKind mode, size_t reduced,
                                                                 ElementTransform<T> lhs_transform = nullptr,
                                                                 ElementTransform<T> rhs_transform = nullptr) {
  const base::NdView<T> lhs_view = VL_TRY(lhs.view<T>());
  const base::NdView<T> rhs_view = VL_TRY(rhs.view<T>());
  return einsum_reduce_trailing<T>(lhs_view, rhs_view, mode, reduced, lhs_transform, rhs_transform);
}

}  // namespace

template <>
base::Result<std::vector<npu_ir_common::TaggedAxis>, base::Report> Reduce::output_shape() const {
  // Each tag erases one axis from this copy, so a tag listed twice needs two axes that carry it.
  // The axes left keep their relative order, which becomes the axis order of the result.
  std::vector<npu_ir_common::TaggedAxis> remaining = input.shape.inner;
  for (const AxisTag& tag : axes) {
    const auto found =
        std::ranges::find_if(remaining, [&](const npu_ir_common::TaggedAxis& axis) { return axis.tag == tag; });
    if (found == remaining.end()) return base::unexpected(base::Report("invalid index"));
    remaining.erase(found);
  }
  return remaining;
}

template <>
base::Result<ElementType, base::Report> Reduce::output_element_type(ElementType product) const {
  if (!per_axis(product)) return product;
  std::vector<size_t> reduced;
  for (const AxisTag& tag : axes) {
    // The last axis of the tag's position, as the positions map keeps it.
    size_t position = input.shape.inner.size();
    for (size_t k = 0; k < input.shape.inner.size(); ++k) {
      if (input.shape.inner[k].tag == tag) position = k;
    }
    // A panic rather than an error: callers are expected to have run output_shape first, which
    // reports a missing tag as an error.
    if (position == input.shape.inner.size()) base::panic("invalid index");
    reduced.push_back(position);
  }
  const std::vector<npu_ir_common::AxisIndex>& quantized = product.quantization_info()->axes;
  if (quantized.size() > 1) return base::unexpected(base::Report("reduction on multi quantized axes not supported"));
  // per_axis held above, so the list has at least one entry, and the check before this leaves
  // exactly one.
  const size_t q = quantized.front().value;
  if (std::ranges::find(reduced, q) != reduced.end()) {
    return base::unexpected(base::Report("reduce on quantized axis not supported"));
  }
  // Each reduced axis in front of the quantized one shifts it down by one: with q = 2 and reduced
  // positions [0, 3], only position 0 counts and the result's axis is 1. The scales carry over
  // unchanged because the quantized axis itself is kept.
  const auto before =
      static_cast<size_t>(std::ranges::count_if(reduced, [&](size_t position) { return position < q; }));
  return ElementType::int32_with_scales(product.scales(), npu_ir_common::AxisIndex{static_cast<uint8_t>(q - before)});
}

template <>
base::Result<ElementType, base::Report> EinOps::product_element_type(ElementType lhs, ElementType rhs) {
  // Puts a per-axis operand on the left, so that the code below can take a list of scales from lhs
  // and a single scale from rhs. The product does not depend on the operand order.
  if (per_axis(rhs)) std::swap(lhs, rhs);
  if (lhs.kind() == ElementKind::Float32 && rhs.kind() == ElementKind::Float32) return lhs;
  if (lhs.kind() == ElementKind::RawInt32 && rhs.kind() == ElementKind::RawInt32) return lhs;
  if (lhs.kind() == ElementKind::Int32 && rhs.kind() == ElementKind::Int32) {
    std::vector<double> scales = lhs.scales();
    const auto [rhs_zero_point, rhs_scale] = VL_TRY(rhs.checked_zero_point_and_scale());
    // A nonzero zero point would add a term that depends on the other operand's value, which a
    // scale alone cannot express.
    if (rhs_zero_point != 0) {
      return base::unexpected(
          base::Report(fmt::format("input zeropoint should be 0: rhs_zero_point ({}) != 0 (0)", rhs_zero_point)));
    }
    // The product of two stored integers stands for their real product divided by both scales, so
    // the scales multiply: [0.5, 0.25] with an rhs scale of 2 gives [1, 0.5].
    for (double& scale : scales) scale *= rhs_scale;
    const std::vector<npu_ir_common::AxisIndex>& axes = lhs.quantization_info()->axes;
    if (axes.empty()) return ElementType::int32_with_scale(scales.front());
    if (axes.size() == 1) return ElementType::int32_with_scales(std::move(scales), axes.front());
    return base::unexpected(base::Report("per-axis quantization is only supported on single axis"));
  }
  return base::unexpected(base::Report(
      fmt::format("unsupported element types:\n({}, {})", base::debug_string(lhs), base::debug_string(rhs))));
}

template <>
base::Result<TensorLike, base::Report> EinOps::calculate(TensorLike lhs, TensorLike rhs) const {
  return calculate_ein_ops(*this, std::move(lhs), std::move(rhs), {});
}

base::Result<TensorLike, base::Report> calculate_ein_ops(const EinOps& ein_ops, TensorLike lhs, TensorLike rhs,
                                                         const F32OperandTransforms& transforms) {
  const Reduce& reduce = ein_ops.reduce;
  const std::vector<npu_ir_common::TaggedAxis> output_axes = VL_TRY(reduce.output_shape());
  const npu_ir_common::StridedShape output_shape = VL_TRY(npu_ir_common::TaggedShape{output_axes}.contiguous_strided());
  std::vector<AxisTag> order;
  for (const npu_ir_common::TaggedAxis& axis : output_axes) order.push_back(axis.tag);
  // Output tags first, reduced tags last: an input [A, B, C] reduced over B gives the order [A, C,
  // B]. The fold only knows how many trailing axes to reduce, so this order is what selects the
  // right ones.
  order.insert(order.end(), reduce.axes.begin(), reduce.axes.end());
  const TensorLike lhs_aligned = VL_TRY(aligned_operand(lhs, order));
  const TensorLike rhs_aligned = VL_TRY(aligned_operand(rhs, order));
  const ElementType product = VL_TRY(EinOps::product_element_type(lhs.element_type, rhs.element_type));
  const ElementType output_type = VL_TRY(reduce.output_element_type(product));
  // Alignment made the operand's rank equal to the length of `order`, so this is the number of
  // reduced tags.
  const size_t reduced = lhs_aligned.shape.ndim() - output_axes.size();
  npu_ir_common::IrBuffer data;
  switch (lhs.element_type.kind()) {
    case ElementKind::Float32:
      data =
          VL_TRY(reduce_typed<float>(lhs_aligned, rhs_aligned, reduce.mode, reduced, transforms.lhs, transforms.rhs));
      break;
    case ElementKind::RawInt32:
    case ElementKind::Int32:
      // Transforms work on f32 spans only; calculate passes none, so this concerns direct callers
      // of calculate_ein_ops.
      if (transforms.lhs != nullptr || transforms.rhs != nullptr) {
        base::panic("an f32 operand transform given for an integer contraction");
      }
      data = VL_TRY(reduce_typed<int32_t>(lhs_aligned, rhs_aligned, reduce.mode, reduced));
      break;
    default: return base::unexpected(base::Report(fmt::format("unsupported data type: {}", lhs.element_type)));
  }
  // The fold returns its elements in row-major order over the output axes, which is the layout the
  // contiguous output shape describes.
  return TensorLike::with_buffer(output_shape, output_type, std::move(data));
}

template <>
std::vector<OperandReads<uint64_t>> TensorKernel::operand_reads(const std::vector<OperandGroup>& groups) const {
  // The pointers lead into this kernel's `reads`, so they hold only while the kernel lives and
  // that list is not changed. An index past its end panics, for a subtraction as well as for a
  // read.
  const auto read_at = [&](uint64_t index) {
    if (index >= reads.size()) base::panic_index_out_of_bounds(std::to_string(reads.size()), std::to_string(index));
    return &reads[index];
  };
  std::vector<OperandReads<uint64_t>> out;
  out.reserve(groups.size());
  for (const OperandGroup& group : groups) {
    // The subtraction index is looked at only when the group says it has one; otherwise the second
    // pointer is null, which consumers must expect.
    out.push_back({read_at(group.read), group.has_subtraction ? read_at(group.subtraction) : nullptr});
  }
  return out;
}

template <class T>
base::Result<npu_ir_common::IrBuffer, base::Report> einsum_reduce_trailing(base::NdView<T> lhs, base::NdView<T> rhs,
                                                                           ReduceKind mode, size_t reduced,
                                                                           ElementTransform<T> lhs_transform,
                                                                           ElementTransform<T> rhs_transform) {
  const size_t rank = lhs.rank();
  // Must come before `kept` is built, since a larger count would move its end iterator in front of
  // the first label.
  if (reduced > rank) base::panic_assertion_failed("reduced <= lhs.ndim()");
  std::vector<vod_izodo::Label> labels(rank);
  // Both operands get the same labels, one per axis, so elements at equal positions are
  // multiplied; a label absent from `kept` is folded away. For rank 3 and reduced = 1 the labels
  // are [0, 1, 2] and `kept` is [0, 1]. With reduced = 0 all labels stay and each output element
  // comes from a single product.
  for (size_t axis = 0; axis < rank; ++axis) labels[axis] = axis;
  const std::vector<vod_izodo::Label> kept(labels.begin(), labels.end() - static_cast<ptrdiff_t>(reduced));
  using Operand = vod_izodo::EinsumOperand<T>;
  Operand lhs_operand = Operand::make(lhs, labels);
  lhs_operand.transform = lhs_transform;
  Operand rhs_operand = Operand::make(rhs, labels);
  rhs_operand.transform = rhs_transform;
  base::NdArray<T> folded = VL_TRY(vod_izodo::einsum_fold<T>(
      vod_izodo::Einsum<T, T>::make(std::move(lhs_operand), std::move(rhs_operand), kept), reduce_mode(mode)));
  return npu_ir_common::IrBuffer::from_vec(std::move(folded).into_elements());
}

// These instantiations match the extern declarations in the header and let the template body stay
// in this source file. Another element type needs its own pair of lines, or its callers will not
// link.
template base::Result<npu_ir_common::IrBuffer, base::Report> einsum_reduce_trailing(base::NdView<float>,
                                                                                    base::NdView<float>, ReduceKind,
                                                                                    size_t, ElementTransform<float>,
                                                                                    ElementTransform<float>);
template base::Result<npu_ir_common::IrBuffer, base::Report> einsum_reduce_trailing(base::NdView<int32_t>,
                                                                                    base::NdView<int32_t>, ReduceKind,
                                                                                    size_t, ElementTransform<int32_t>,
                                                                                    ElementTransform<int32_t>);

}  // namespace npu_ir::tensor_kernel
