/*
 * Works out what a fetch delivers, for both sequencer forms: shapes, element types, zero points,
 * conversion and in-slice strides. The functions taking FetchSequencerCommon look at which
 * alternative it holds and pass the inner record to the matching code. The single-shape form
 * computes its target and output shapes anew on each call, while the multi form stores its output
 * shape and derives its conversion from its types and zero-point info. Fetches are taken const and
 * shapes are changed only as local copies, so no call depends on an earlier one. Errors of the
 * shape operations are handed up through VL_TRY.
 */
#include "npu-ir/tu_commands/fetch_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/checked_values.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/axis/axis_class.h"
#include "npu-ir/tu_commands/fetch_size.h"

namespace npu_ir {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;

// The factor between elements and single values, used to rescale a tail when only one side packs
// two values into an element.
uint64_t values_in(const ElementType& type) { return type.kind() == ElementKind::DoubleInt4 ? 2 : 1; }

base::Report buffer_refused() {
  return base::Report("Tensor buffer can be given with only DequantizePerTensor conversion mode.");
}

base::Report static_buffer_refused() {
  return base::Report("Tensor buffer cannot be given with Constant scalar zeropoint.");
}

// The first byte of a non-empty buffer as int8.
std::optional<int32_t> first_byte(const npu_ir_common::IrBuffer* buffer) {
  // A null and an empty buffer give the same nullopt, so each caller picks its own fallback: the
  // fetched type's zero points in the single-shape form, 0 in the multi form.
  if (buffer == nullptr || buffer->is_empty()) return std::nullopt;
  // The cast makes the byte signed before it widens to int32_t: 0xF0 becomes -16, not 240.
  return static_cast<int8_t>(buffer->as_slice()[0]);
}

}  // namespace

base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const FetchSequencer& fetch) {
  npu_ir_common::BufferShape shape = VL_TRY(fetch.sequencer.target_shape());
  const ElementType fetched = fetched_element_type(fetch);
  const ElementType output = output_element_type(fetch);
  // Only a change into or out of DoubleInt4 alters the element count. One factor is then 2 and the
  // other 1: a tail of 8 DoubleInt4 elements becomes 16 single values, and a tail of 16 single
  // values becomes 8 DoubleInt4 elements.
  if ((fetched.kind() == ElementKind::DoubleInt4) != (output.kind() == ElementKind::DoubleInt4)) {
    VL_TRY(shape.scale_up_tail(values_in(fetched)));
    VL_TRY(shape.scale_down_tail(values_in(output), false));
  }
  // The word is counted in output elements, so the tail must already be rescaled when its aligned
  // volume is compared with it below.
  const uint64_t word = VL_TRY(codegen_elements(npu_config::global_config().sram_access_width, output));
  const uint64_t aligned = VL_TRY(shape.aligned_tail_volume());
  // This has to come before the remainders below, since a word of 0 would make them divide by
  // zero.
  if (word == 0) return base::unexpected(base::Report("an SRAM word holds no output element"));
  // With a word of 32 elements, an aligned tail of 64 passes untouched, while 48 leaves 16 over
  // and goes on only with a custom fetch size.
  if (aligned % word != 0) {
    if (!std::holds_alternative<fetch::fetch_size_mode::CustomFetchSize>(fetch.fetch_size_mode)) {
      return base::unexpected(base::Report("output_shape should be aligned to sram_access_width"));
    }
    // Regrouping needs the whole slice to divide into words: an aligned tail of 48 in a slice of
    // 96 can be regrouped to words of 32, but in a slice of 48 it is refused.
    if (VL_TRY(shape.slice_volume()) % word != 0) {
      return base::unexpected(base::Report("slice volume of output shape should be multiple of word size"));
    }
    // A tail volume that differs from the aligned one means the tail carries alignment padding. It
    // is collapsed first, and only then is the tail realigned to the word.
    if (VL_TRY(shape.tail_volume()) != aligned) VL_TRY(shape.collapse_tail());
    VL_TRY(shape.realign_tail(word));
  }
  // The replacement comes last, so the volume checks and the regrouping above have run on the
  // partitioning of the target shape.
  if (fetch.output_partitioning_shape) shape.partitioning_shape = *fetch.output_partitioning_shape;
  return shape;
}

base::Result<std::vector<int32_t>, base::Report> zero_points(const FetchSequencer& fetch,
                                                             const npu_ir_common::IrBuffer* buffer) {
  const auto* per_tensor = std::get_if<fetch::conversion::DequantizePerTensor>(&fetch.conversion);
  // No conversion and a per-axis one both end here. Neither reads zero points from a buffer, so
  // one that is given is refused rather than ignored.
  if (per_tensor == nullptr) {
    if (buffer != nullptr) return base::unexpected(buffer_refused());
    return fetched_element_type(fetch).zero_points();
  }
  if (const auto* constant = std::get_if<fetch::zero_point::Static>(&per_tensor->zero_point)) {
    if (buffer != nullptr) return base::unexpected(static_buffer_refused());
    return std::vector<int32_t>{constant->value};
  }
  // A dynamic zero point without a first byte to read falls through to the fetched type's zero
  // points, as does a zero point of None.
  if (std::holds_alternative<fetch::zero_point::Dynamic>(per_tensor->zero_point)) {
    if (const std::optional<int32_t> value = first_byte(buffer)) return std::vector<int32_t>{*value};
  }
  return fetched_element_type(fetch).zero_points();
}

base::Result<std::vector<int32_t>, base::Report> zero_points(const MultiShapeFetchSequencer& fetch,
                                                             const npu_ir_common::IrBuffer* buffer) {
  const ElementKind input = fetch.fetch_mode_with_element_type.input_element_type.kind();
  if (input != ElementKind::RawInt4 && input != ElementKind::RawInt8) {
    return base::unexpected(base::Report("not yet implemented"));
  }
  const ZeroPointInfo& info = fetch.fetch_mode_with_element_type.zero_point_info;
  if (std::holds_alternative<zero_point_info::None>(info)) return std::vector<int32_t>{0};
  if (const auto* per_axis = std::get_if<zero_point_info::DequantizePerAxis>(&info)) {
    if (buffer != nullptr) return base::unexpected(buffer_refused());
    // Both entries must be static. Their order is kept in the result, first then second.
    const auto* first = std::get_if<fetch::zero_point::Static>(&per_axis->zero_points.first);
    const auto* second = std::get_if<fetch::zero_point::Static>(&per_axis->zero_points.second);
    if (first == nullptr || second == nullptr) {
      return base::unexpected(base::Report("DequantizePerAxis should have static scalar_zero_point"));
    }
    return std::vector<int32_t>{first->value, second->value};
  }
  // The other two kinds of info have returned above, so std::get finds its alternative. It throws
  // on a mismatch, so a kind added to ZeroPointInfo needs its own branch before this line.
  const fetch::ZeroPoint& zero_point = std::get<zero_point_info::DequantizePerTensor>(info).zero_point;
  if (const auto* constant = std::get_if<fetch::zero_point::Static>(&zero_point)) {
    if (buffer != nullptr) return base::unexpected(static_buffer_refused());
    return std::vector<int32_t>{constant->value};
  }
  if (std::holds_alternative<fetch::zero_point::None>(zero_point)) {
    return base::unexpected(
        base::Report("when ZeroPointInfo is DequantizePerTensor, zero_point should always be something"));
  }
  // Only a dynamic zero point is left here. Unlike the single-shape form, it falls back to 0 and
  // not to the zero points of the element type.
  return std::vector<int32_t>{first_byte(buffer).value_or(0)};
}

base::Result<fetch::FetchConversion, base::Report> conversion(const MultiShapeFetchSequencer& fetch) {
  const FetchModeWithElementType& types = fetch.fetch_mode_with_element_type;
  // Asked before the zero-point info is looked at, so a type pair that cannot be converted is an
  // error whatever the info says.
  const FetchTypeConversion kind = VL_TRY(type_conversion(fetch));
  const ZeroPointInfo& info = types.zero_point_info;
  if (std::holds_alternative<zero_point_info::None>(info)) {
    if (kind == FetchTypeConversion::None) return fetch::FetchConversion(fetch::conversion::None{});
    // The types differ in raw type but no zero point was given, so the conversion is a per-tensor
    // dequantization that carries None as its zero point.
    return fetch::FetchConversion(
        fetch::conversion::DequantizePerTensor{fetch::zero_point::None{}, types.output_element_type});
  }
  // Once there is zero-point info, it alone picks the conversion: even types that share a raw type
  // get a dequantization here.
  if (const auto* per_tensor = std::get_if<zero_point_info::DequantizePerTensor>(&info)) {
    return fetch::FetchConversion(
        fetch::conversion::DequantizePerTensor{per_tensor->zero_point, types.output_element_type});
  }
  // The result holds just the output type and the axis. The pair of per-axis values is not part of
  // it and has to be asked for through zero_points.
  return fetch::FetchConversion(fetch::conversion::DequantizePerAxis{
      types.output_element_type, std::get<zero_point_info::DequantizePerAxis>(info).axis});
}

base::Result<const FetchSequencer*, base::Report> as_base(const FetchSequencerCommon& fetch) {
  // The pointer refers into `fetch` itself, so it is valid only while that object lives and keeps
  // holding its Base alternative.
  if (const auto* base = std::get_if<fetch_sequencer_common::Base>(&fetch)) return &base->inner;
  return base::unexpected(base::Report("FetchSequencerCommon::as_base: inner should be Base"));
}

base::Result<npu_ir_common::BufferShape, base::Report> source_shape(const FetchSequencerCommon& fetch) {
  if (const auto* base = std::get_if<fetch_sequencer_common::Base>(&fetch)) return base->inner.sequencer.source_shape;
  // to_buffer_shape is called on an rvalue, so it gets a local copy and the stored shape stays
  // intact.
  npu_ir_common::MultiShape input = std::get<fetch_sequencer_common::Multi>(fetch).inner.input_shape;
  return std::move(input).to_buffer_shape();
}

base::Result<npu_ir_common::BufferShape, base::Report> target_shape(const FetchSequencerCommon& fetch) {
  if (const auto* base = std::get_if<fetch_sequencer_common::Base>(&fetch)) return base->inner.sequencer.target_shape();
  npu_ir_common::MultiShape output = std::get<fetch_sequencer_common::Multi>(fetch).inner.output_shape;
  return std::move(output).to_buffer_shape();
}

base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const FetchSequencerCommon& fetch) {
  if (const auto* base = std::get_if<fetch_sequencer_common::Base>(&fetch)) return output_shape(base->inner);
  // The multi form has no separate rescaling step: its stored output shape serves as both target
  // and output.
  return target_shape(fetch);
}

base::Result<npu_ir_common::MultiShape, base::Report> output_multi_shape(const FetchSequencerCommon& fetch) {
  if (const auto* base = std::get_if<fetch_sequencer_common::Base>(&fetch)) {
    return npu_ir_common::MultiShape::from_buffer_shape(VL_TRY(output_shape(base->inner)), false);
  }
  return std::get<fetch_sequencer_common::Multi>(fetch).inner.output_shape;
}

ElementType input_element_type(const FetchSequencerCommon& fetch) {
  if (const auto* base = std::get_if<fetch_sequencer_common::Base>(&fetch)) return base->inner.sequencer.element_type;
  return std::get<fetch_sequencer_common::Multi>(fetch).inner.fetch_mode_with_element_type.input_element_type;
}

ElementType output_element_type(const FetchSequencerCommon& fetch) {
  if (const auto* base = std::get_if<fetch_sequencer_common::Base>(&fetch)) return output_element_type(base->inner);
  return std::get<fetch_sequencer_common::Multi>(fetch).inner.fetch_mode_with_element_type.output_element_type;
}

base::Result<fetch::FetchConversion, base::Report> conversion(const FetchSequencerCommon& fetch) {
  if (const auto* base = std::get_if<fetch_sequencer_common::Base>(&fetch)) return base->inner.conversion;
  return conversion(std::get<fetch_sequencer_common::Multi>(fetch).inner);
}

base::Result<std::vector<int32_t>, base::Report> zero_points(const FetchSequencerCommon& fetch,
                                                             const npu_ir_common::IrBuffer* buffer) {
  // Both alternatives name their record `inner`, so overload resolution picks the matching
  // zero_points. The cast hands std::visit the variant base rather than the derived type.
  return std::visit([&](const auto& form) { return zero_points(form.inner, buffer); },
                    static_cast<const FetchSequencerCommon::variant&>(fetch));
}

bool interleave(const FetchSequencerCommon& fetch) {
  if (const auto* base = std::get_if<fetch_sequencer_common::Base>(&fetch)) return base->inner.interleave;
  const auto axes =
      std::get<fetch_sequencer_common::Multi>(fetch).inner.output_shape.class_axes(npu_ir_common::AxisClass::InSlice);
  // A failed class_axes lookup reads as false, since the bool result has no way to report an
  // error.
  return axes && std::ranges::any_of(*axes, [](const npu_ir_common::MultiShapeAxis& axis) {
           // The tag is kept in a local because find_label returns a pointer that is read on the
           // following lines.
           const npu_ir_common::AxisTag tag = axis.tag();
           const npu_ir_common::AxisTagLabel* label = tag.find_label();
           return label != nullptr && label->text() == "interleave";
         });
}

base::Result<npu_ir_common::StridedAxes, base::Report> in_slice_strides(const FetchSequencerCommon& fetch) {
  if (const auto* base = std::get_if<fetch_sequencer_common::Base>(&fetch)) {
    const npu_ir_common::BufferShape target = VL_TRY(base->inner.sequencer.target_shape());
    return target.in_slice_strides();
  }
  const npu_ir_common::MultiShape& output = std::get<fetch_sequencer_common::Multi>(fetch).inner.output_shape;
  npu_ir_common::StridedAxes strided;
  for (const npu_ir_common::MultiShapeAxis& axis : VL_TRY(output.class_axes(npu_ir_common::AxisClass::InSlice))) {
    const uint64_t stride = VL_TRY(output.axis_stride(npu_ir_common::AxisClass::InSlice, axis));
    // StridedAxes holds signed strides. A stride of 2^63 or more is reported as an error, where a
    // plain cast would turn it negative.
    const std::optional<int64_t> signed_stride = base::checked_cast<int64_t>(stride);
    if (!signed_stride) return base::unexpected(base::Report(npu_config::TryFromIntError{}));
    strided.axes.push_back({axis.tag(), axis.size(), *signed_stride});
  }
  return strided;
}

base::Result<std::pair<uint64_t, uint64_t>, base::Report> axis_size_and_stride(
    const FetchSequencerCommon& fetch, const npu_ir_common::AxisSelector& selector) {
  // Both forms go through the target shape, so for a single-shape fetch the size and stride do not
  // include the DoubleInt4 rescaling that output_shape applies.
  const npu_ir_common::BufferShape target = VL_TRY(target_shape(fetch));
  return target.in_slice_axis_size_and_stride(selector);
}

}  // namespace npu_ir
