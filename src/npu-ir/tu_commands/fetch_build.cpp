/*
 * Builds a fetch sequencer in stages and checks it with verify after each. new_fetch_sequencer
 * fills in the shapes and projection and lets set_conversion choose a conversion; with_padding
 * then resolves padding specs against that sequencer and hands them to with_slice_paddings to be
 * stored. Conversions and paddings refer to axes by tag, so axis_tag_at may write a tag into the
 * projection while a setting is being resolved. The sequencer that is kept must therefore be the
 * one the settings were resolved against.
 */
#include "npu-ir/tu_commands/fetch_build.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/debug.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-ir/tu_commands/fetch_checks.h"
#include "npu-ir/tu_commands/fetch_size.h"

namespace npu_ir {
namespace {

using npu_ir_common::AnonymKind;

using npu_ir_common::ElementType;

base::Report error(std::string message) { return base::Report(std::move(message)); }

// The conversion along the single quantization axis of a per-axis quantized fetched type.
base::Result<fetch::FetchConversion, base::Report> per_axis_conversion(FetchSequencer& fetch,
                                                                       const ElementType& fetched,
                                                                       const ElementType& output_type) {
  const npu_ir_common::QuantizationInfo* quantization = fetched.quantization_info();
  // A missing quantization is a caller's mistake and panics, whereas bad quantization data returns
  // an error. set_conversion comes here only for a type with two zero points.
  if (quantization == nullptr) base::panic("a per-axis conversion needs a quantized element type");
  if (quantization->axes.size() != 1) return base::unexpected(error("invalid num quantization axes"));
  const uint8_t axis = quantization->axes[0].value;
  // The axis number is used twice: here as an index into the target's in-slice and tail axes, for
  // size and label, and below as a position in the projection, for the tag.
  const npu_ir_common::BufferShape target = VL_TRY(fetch.sequencer.target_shape());
  const std::vector<const npu_ir_common::TaggedAxis*> axes = target.iter_in_slice_and_tail();
  if (axis >= axes.size()) return base::unexpected(error(fmt::format("invalid quantization axis {}", axis)));
  if (axes[axis]->size % 2 != 0) return base::unexpected(error("quantization axis size should be even"));
  const npu_ir_common::AxisTagLabel* label = axes[axis]->tag.find_label();
  // An axis labelled "interleave" keeps its tag and leaves the projection alone; any other goes
  // through axis_tag_at, which may name an untagged projection axis.
  npu_ir_common::AxisTag tag =
      label != nullptr && label->text() == "interleave"
          ? axes[axis]->tag
          : VL_TRY(axis_tag_at(fetch, npu_ir_common::IndexSelector{axis}, AnonymKind::SetConversion));
  return fetch::FetchConversion(fetch::conversion::DequantizePerAxis{output_type, std::move(tag)});
}

base::Result<fetch::LeftPadding, base::Report> left_padding(const FetchSequencer& fetch, const PaddingSpec& spec) {
  if (!spec.left_pad_count) return fetch::LeftPadding(fetch::left_padding::None{});
  const uint64_t count = *spec.left_pad_count;
  const uint64_t alignment = fetch.sequencer.target_tail_shape_alignment;
  const bool doubled = fetch.sequencer.element_type.kind() == npu_ir_common::ElementKind::DoubleInt4;
  // The bound is inclusive and doubles for DoubleInt4: at an alignment of 32, a count of 32 passes
  // for other types and 64 for DoubleInt4.
  if (count > (doubled ? alignment * 2 : alignment)) {
    return base::unexpected(error(fmt::format("invalid left pad count {} {}", count, alignment)));
  }
  if (!spec.left_pad_first_valid_axis) return fetch::LeftPadding(fetch::left_padding::PadAllValidAxis{count});
  if (!spec.valid_count_axis) return base::unexpected(error("valid count axis is required"));
  return fetch::LeftPadding(fetch::left_padding::PadFirstValidAxis{count});
}

// The presence of valid_counts and valid_count_axis selects the form: neither gives no padding,
// both give counts per axis index, counts alone give one or two fixed counts, and an axis alone is
// an error.
base::Result<fetch::RightPadding, base::Report> right_padding(const FetchSequencer& fetch, const PaddingSpec& spec) {
  if (!spec.valid_counts) {
    if (spec.valid_count_axis) {
      return base::unexpected(error("invalid right padding frame axis without valid counts"));
    }
    return fetch::RightPadding(fetch::right_padding::None{});
  }
  const std::vector<uint64_t>& counts = *spec.valid_counts;
  if (spec.valid_count_axis) {
    const std::vector<npu_ir_common::StridedAxis>& axes = fetch.sequencer.projection.axes;
    const std::optional<std::size_t> position =
        spec.valid_count_axis->position_in(std::span<const npu_ir_common::StridedAxis>(axes));
    if (!position || *position >= axes.size()) {
      return base::unexpected(error(fmt::format("invalid valid count axis {:?}", *spec.valid_count_axis)));
    }
    const uint64_t size = axes[*position].size;
    const uint64_t k = counts.size();
    // An axis of up to 8 needs exactly one count per index, and a longer one exactly 8. Size 5
    // takes 5 counts and size 20 takes 8, but size 5 with 8 counts is refused.
    if (!((k == size && k <= 8) || (size > 8 && k == 8))) {
      return base::unexpected(error(fmt::format("incorrect valid counts({}) and valid count axis ({:?})",
                                                base::debug_string(counts), axes[*position])));
    }
    return fetch::RightPadding(fetch::right_padding::ValidCountPerAxis{counts});
  }
  if (counts.size() == 2) {
    const uint64_t size = VL_TRY(fetch_size(fetch));
    const bool doubled = fetch.sequencer.element_type.kind() == npu_ir_common::ElementKind::DoubleInt4;
    // The second count must stay strictly below the fetch size, counted double for DoubleInt4: a
    // size of 32 allows up to 31, or 63.
    if (counts[1] >= (doubled ? size * 2 : size)) {
      return base::unexpected(error(fmt::format("invalid second rightmost valid count {}", counts[1])));
    }
  } else if (counts.size() != 1) {
    return base::unexpected(error("only first and second rightmost valid counts are supported"));
  }
  return fetch::RightPadding(fetch::right_padding::FixedValidCount{counts});
}

bool has_two_rightmost_counts(const fetch::SlicePadding& padding) {
  const auto* pad = std::get_if<fetch::slice_padding::LastAxisPad>(&padding);
  if (pad == nullptr) return false;
  const auto* fixed = std::get_if<fetch::right_padding::FixedValidCount>(&pad->right_padding);
  return fixed != nullptr && fixed->valid_counts.size() == 2;
}

}  // namespace

base::Result<FetchSequencer, base::Report> new_fetch_sequencer(npu_ir_common::BufferShape source_shape,
                                                               npu_ir_common::ElementType element_type,
                                                               const npu_ir_common::ElementType& output_type,
                                                               npu_ir_common::StridedAxes projection) {
  if (projection.axes.empty()) base::panic("a fetch sequencer needs a projection axis");
  FetchSequencer fetch;
  // The alignment is the innermost projection size and has to be read before the projection is
  // moved into the sequencer below.
  fetch.sequencer.target_tail_shape_alignment = projection.axes.back().size;
  fetch.sequencer.source_shape = std::move(source_shape);
  fetch.sequencer.element_type = std::move(element_type);
  fetch.sequencer.projection = std::move(projection);
  // The flag is up while the conversion is set, because set_conversion calls verify itself. The
  // verify that follows runs with the flag down and also covers the case where set_conversion
  // returns early without checking.
  fetch.unverified = true;
  VL_TRY(set_conversion(fetch, fetch::zero_point::None{}, output_type));
  fetch.unverified = false;
  VL_TRY(verify(fetch));
  return fetch;
}

base::Result<void, base::Report> set_conversion(FetchSequencer& fetch, fetch::ZeroPoint zero_point,
                                                const npu_ir_common::ElementType& output_type) {
  const ElementType fetched = fetched_element_type(fetch);
  // Equal raw types need no conversion; whatever conversion the sequencer already has stays, and
  // verify is not called.
  if (has_same_raw_type(fetched, output_type)) return {};
  VL_TRY(fetch_type_conversion(fetched, output_type));
  // The number of zero points picks the form: one gives a per-tensor conversion that uses the
  // zero_point argument, two give a per-axis conversion that does not use it.
  const std::size_t count = fetched.zero_points().size();
  if (count == 1) {
    fetch.conversion = fetch::conversion::DequantizePerTensor{std::move(zero_point), output_type};
  } else if (count == 2) {
    fetch.conversion = VL_TRY(per_axis_conversion(fetch, fetched, output_type));
  } else {
    return base::unexpected(error(fmt::format("invalid number of zero points {}", count)));
  }
  return verify(fetch);
}

base::Result<npu_ir_common::AxisTag, base::Report> axis_tag_at(FetchSequencer& fetch,
                                                               const npu_ir_common::AxisSelector& selector,
                                                               AnonymKind origin) {
  std::vector<npu_ir_common::StridedAxis>& axes = fetch.sequencer.projection.axes;
  const std::optional<std::size_t> position = selector.position_in(std::span<const npu_ir_common::StridedAxis>(axes));
  if (!position || *position >= axes.size()) {
    return base::unexpected(error(fmt::format("invalid axis {:?}", selector)));
  }
  // Taken by reference, so naming an untagged axis changes the projection itself. A second call
  // for that axis finds the tag and returns it again, whatever origin it passes.
  npu_ir_common::AxisTag& tag = axes[*position].tag;
  if (tag.is_none()) tag = npu_ir_common::AxisTag::anonym(origin, *position);
  return tag;
}

base::Result<fetch::SlicePadding, base::Report> resolve_padding(FetchSequencer& fetch, const PaddingSpec& spec) {
  if (!VL_TRY(npu_config::global_config().is_morvanth_s()) &&
      (spec.left_pad_first_valid_axis || spec.after_conversion)) {
    return base::unexpected(
        error(fmt::format("left_pad_first_valid_axis({}) or after_conversion({}) is only for morvanth-s",
                          spec.left_pad_first_valid_axis, spec.after_conversion)));
  }
  // With neither a left count nor valid counts the rest of the spec is ignored, so a lone
  // valid_count_axis yields no padding here and never reaches the error in right_padding.
  if (!spec.left_pad_count && !spec.valid_counts) return fetch::SlicePadding(fetch::slice_padding::None{});
  // Both sides are checked before any tag is requested, so a refused count leaves the projection
  // as it was.
  fetch::LeftPadding left = VL_TRY(left_padding(fetch, spec));
  fetch::RightPadding right = VL_TRY(right_padding(fetch, spec));
  fetch::slice_padding::LastAxisPad pad;
  pad.pad_value = spec.pad_value;
  // The last axis is tagged first; if the valid count axis is the same untagged axis, both share
  // the tag made with the FillPaddingLastAxis origin.
  pad.last_axis = VL_TRY(axis_tag_at(fetch, spec.last_axis, AnonymKind::FillPaddingLastAxis));
  if (spec.valid_count_axis) {
    pad.valid_count_axis =
        VL_TRY(axis_tag_at(fetch, *spec.valid_count_axis, AnonymKind::FillPaddingLastAxisValidCountAxis));
  }
  pad.left_padding = std::move(left);
  pad.right_padding = std::move(right);
  pad.after_conversion = spec.after_conversion;
  return fetch::SlicePadding(std::move(pad));
}

base::Result<FetchSequencer, base::Report> with_padding(FetchSequencer fetch, const PaddingSpec& spec,
                                                        const std::vector<SliceGroup>& groups) {
  // Resolving may tag axes of this local sequencer, which is then the one passed on, so the tags
  // held in the paddings match its projection.
  fetch::SlicePadding fallback = VL_TRY(resolve_padding(fetch, spec));
  // The second count was bounded by the fetch size as it stands now, so a fallback with two counts
  // is accepted only when the mode is CustomFetchSize.
  if (!std::holds_alternative<fetch::fetch_size_mode::CustomFetchSize>(fetch.fetch_size_mode) &&
      has_two_rightmost_counts(fallback)) {
    return base::unexpected(
        error("TODO: if fetch_size gets optimized, second_right_most_valid_count may not work as intended"));
  }
  std::vector<ResolvedSliceGroup> resolved;
  resolved.reserve(groups.size());
  for (const auto& [group_spec, slices] : groups) {
    resolved.emplace_back(VL_TRY(resolve_padding(fetch, group_spec)), slices);
  }
  return with_slice_paddings(std::move(fetch), std::move(fallback), resolved);
}

base::Result<FetchSequencer, base::Report> with_slice_paddings(FetchSequencer fetch, fetch::SlicePadding fallback,
                                                               const std::vector<ResolvedSliceGroup>& groups) {
  if (groups.empty()) {
    fetch.padding = fetch::padding::AllSlice{std::move(fallback)};
  } else {
    // Every slice starts with the fallback and the groups overwrite it in order, so a slice listed
    // in two groups keeps the later padding.
    std::vector<fetch::SlicePadding> slices(npu_config::global_config().num_slices_per_execution(), fallback);
    for (const auto& [padding, numbers] : groups) {
      for (const uint64_t number : numbers) {
        // Slice numbers are the caller's duty: one past the end panics instead of returning an
        // error.
        if (number >= slices.size()) {
          base::panic(fmt::format("slice {} is past the {} slices of an execution", number, slices.size()));
        }
        slices[number] = padding;
      }
    }
    // This is a copy, as the slices are still compared below. The per-slice check runs even when
    // the paddings then collapse into one.
    fetch::Padding per_slice = fetch::padding::PerSlice{slices};
    VL_TRY(verify_per_slice(per_slice));
    // Equal paddings are stored in the AllSlice form, so groups that give all slices the same
    // padding produce the same value as a plain fallback.
    if (std::ranges::all_of(slices, [&](const fetch::SlicePadding& slice) { return slice == slices.front(); })) {
      fetch.padding = fetch::padding::AllSlice{slices.front()};
    } else {
      fetch.padding = std::move(per_slice);
    }
  }
  VL_TRY(verify(fetch));
  return fetch;
}

}  // namespace npu_ir
