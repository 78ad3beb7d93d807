/*
 * Cuts, steps, windows, merges and converts strided axes, keeping the tag, size and buffer stride
 * of each result in step. The splitting and merging operations modify the axis in place and leave
 * it unchanged when they report refusal, so tests come before the first write. Tag changes are
 * delegated to the tag edit functions and compatibility to the tag match functions. The tag can
 * carry a stride of its own besides the axis stride; to_tagged_axis multiplies the two into one.
 */
#include "npu-ir-common/axis/strided_axis.h"

#include "base/arith.h"
#include "base/overloaded.h"
#include "npu-ir-common/axis/align.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/axis/axis_tag_match.h"

namespace npu_ir_common {

namespace {

int64_t to_signed(uint64_t value) {
  const std::optional<int64_t> result = base::checked_cast<int64_t>(value);
  // A value above the int64_t maximum panics instead of turning into a negative stride.
  if (!result) base::panic_unwrap_err("TryFromIntError(())");
  return *result;
}

// The tag with the axis stride folded into it (the stride is non-negative).
std::optional<AxisTag> fold_stride(const AxisTag& tag, uint64_t stride) {
  // Unlabelled tags have nowhere to record a stride and come back unchanged, whatever the axis
  // stride is.
  const AxisTag::variant& v = tag;
  return std::visit(
      base::Overloaded{
          [&](const LabelTag& t) -> std::optional<AxisTag> { return AxisTag::label_stride(t.inner, stride); },
          [&](const LabelStrideTag& t) -> std::optional<AxisTag> {
            return AxisTag::label_stride(t.label, base::wrapping_mul(t.stride, stride));
          },
          [&](const LabelSymbolicStrideTag& t) -> std::optional<AxisTag> {
            // A non-negative constant turns the tag into a plain LabelStride: constant 3 with axis
            // stride 4 gives 12. A variable or a negative constant has no unsigned value to fold.
            const int64_t* constant = t.inner.stride.if_const();
            if (constant == nullptr || *constant < 0) return std::nullopt;
            return AxisTag::label_stride(t.inner.label, base::wrapping_mul(static_cast<uint64_t>(*constant), stride));
          },
          [&](const SparseLabelStrideTag& t) -> std::optional<AxisTag> {
            return AxisTag::sparse_label_stride(t.inner->sparse_axis, t.inner->label,
                                                base::wrapping_mul(t.inner->stride, stride));
          },
          [&](const auto&) -> std::optional<AxisTag> { return tag; }},
      v);
}

}  // namespace

std::optional<StridedAxis> StridedAxis::split_inner(uint64_t factor) {
  if (size == 0) base::panic_assertion_failed("self.size > 0");
  if (!is_multiple(size, factor) || !base::checked_cast<int64_t>(factor)) return std::nullopt;
  auto [outer, inner] = split_outer_inner(tag, factor);
  // The outer axis is built from the old size and stride, so this must precede the overwrite of
  // *this. Size 12 with stride 2 split by 4 gives an outer axis of 3 with stride 8 and an inner
  // one of 4 with stride 2.
  StridedAxis outer_axis{std::move(outer), size / factor, base::wrapping_mul(stride, static_cast<int64_t>(factor))};
  *this = {std::move(inner), factor, stride};
  return outer_axis;
}

void StridedAxis::step_by(uint64_t k) {
  const int64_t step = to_signed(k);
  // Both new values are ready before a field is written. With k = 3, size 10 and stride 2 become
  // size 4 and stride 6; the tag stays as it is.
  const uint64_t stepped_size = div_ceil(size, k);
  stride = base::wrapping_mul(stride, step);
  size = stepped_size;
}

base::Result<StridedAxis, base::Report> StridedAxis::split_window(uint64_t window, AxisTag sliding_tag,
                                                                  AxisTag window_tag) {
  if (window > size) {
    return base::unexpected(base::Report(fmt::format("window {} is larger than the axis {}", window, *this)));
  }
  StridedAxis window_axis{std::move(window_tag), window, stride};
  tag = std::move(sliding_tag);
  // The check above keeps the subtraction from wrapping. Size 10 with window 3 has 8 starting
  // positions, and both axes keep the same buffer stride.
  size = base::wrapping_add(size - window, uint64_t{1});
  return window_axis;
}

bool StridedAxis::merge_outer(const StridedAxis& outer, uint64_t limit) {
  if (!same_kind_and_label(tag, outer.tag)) return false;
  // The outer axis must step exactly over this one: size 4 with stride 2 needs outer stride 8.
  if (outer.stride != base::wrapping_mul(static_cast<int64_t>(size), stride)) return false;
  // The tag strides must adjoin in the same way, independently of the buffer strides: tag stride 3
  // on size 4 needs an outer tag stride of 12.
  if (outer.tag.has_integer_stride()) {
    if (!tag.has_integer_stride() || outer.tag.stride() != base::wrapping_mul(size, tag.stride())) return false;
  } else if (tag.has_integer_stride()) {
    return false;
  }
  // A product that overflows counts as over the limit instead of wrapping to a small size.
  const std::optional<uint64_t> merged_size = base::checked_mul(size, outer.size);
  if (!merged_size || *merged_size > limit) return false;
  // merge can still refuse the tags, so the fields are assigned only after it has succeeded.
  std::optional<AxisTag> merged_tag = merge(outer.tag, tag);
  if (!merged_tag) return false;
  tag = std::move(*merged_tag);
  size = *merged_size;
  return true;
}

std::optional<std::pair<StridedAxis, StridedAxis>> StridedAxis::split_around(const StridedAxis& middle) const {
  const std::optional<int64_t> n = base::checked_cast<int64_t>(size);
  const std::optional<int64_t> m = base::checked_cast<int64_t>(middle.size);
  if (!has_same_label(tag, middle.tag) || !n || !m) return std::nullopt;
  const int64_t r = middle.stride;
  // The middle stride must be a whole multiple of this stride and must not run the opposite way;
  // the quotient becomes the inner size.
  if (base::strict_rem(r, stride) != 0 || r / stride < 0) return std::nullopt;
  // span is the distance the middle axis covers, extent that of the whole axis. Size 24 with
  // stride 1 around a middle of 3 with stride 4 has span 12 and extent 24, giving outer 2 with
  // stride 12 and inner 4 with stride 1.
  const int64_t span = base::wrapping_mul(*m, r);
  const int64_t extent = base::wrapping_mul(*n, stride);
  if (base::strict_rem(extent, span) != 0 || extent / span < 0) return std::nullopt;
  // Both parts keep this axis's tag unchanged; only sizes and buffer strides differ. The sign
  // checks make the casts to unsigned value-preserving.
  return std::pair{StridedAxis{tag, static_cast<uint64_t>(extent / span), span},
                   StridedAxis{tag, static_cast<uint64_t>(r / stride), stride}};
}

void StridedAxis::align_size_up(uint64_t alignment) { size = align_up(size, alignment); }

std::optional<TaggedAxis> StridedAxis::to_tagged_axis() const {
  // Tag strides are unsigned, so a backward axis has no tagged form.
  if (stride < 0) return std::nullopt;
  std::optional<AxisTag> folded = fold_stride(tag, static_cast<uint64_t>(stride));
  if (!folded) return std::nullopt;
  return TaggedAxis{std::move(*folded), size};
}

base::Result<StridedAxis, base::Report> DynamicStridedAxis::to_strided_axis() const {
  // The size is converted first, so when both expressions fail the size error is the one reported.
  const uint64_t constant_size = VL_TRY(size.to_constant());
  const int64_t constant_stride = VL_TRY(stride.const_value());
  return StridedAxis{tag, constant_size, constant_stride};
}

}  // namespace npu_ir_common
