/*
 * Turns the slidings into checked windows, pads the tail of the input's last axis, then works
 * through the slidings in order on the same input tensor, in place. Each pass fetches the
 * projection shape anew, because padding, slicing and window splitting all change the tensor. What
 * one sliding does to the shape is therefore what the next one sees.
 */
#include "npu-executor-common/tu_contraction/sliding_axes.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"
#include "npu-executor-common/tu_contraction/axis_lists.h"
#include "npu-ir-common/access/tensor_pad.h"
#include "npu-ir-common/access/tensor_slice.h"
#include "npu-ir-common/access/tensor_window.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/axis/axis_tag_match.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::AxisPadding;
using npu_ir_common::AxisTag;
using npu_ir_common::PadValue;
using npu_ir_common::ProjectionShape;
using npu_ir_common::TensorLike;
using SlidingStep = base::Result<void, base::Report>;

base::Result<void, base::Report> sliding_refusal(std::string message) {
  return base::unexpected(base::Report(std::move(message)));
}

// The window of one sliding: u positions at stride s over v elements, covering w input elements.
struct SlidingWindow {
  // With u = 3, s = 2 and v = 3, w is 3 x 2 + 2 = 8: a window of 3 fits at 8 - 3 + 1 = 6
  // positions, and stepping those by 2 leaves u = 3.
  uint64_t u = 0;
  uint64_t v = 0;
  uint64_t s = 0;
  uint64_t w = 0;
};

base::Result<SlidingWindow, base::Report> window_of(const npu_ir::TuContractionAxes& inner, const Sliding& sliding) {
  const auto& [tag, numbers] = sliding;
  if (numbers[3] != 1) return base::unexpected(base::Report("Not yet supported"));
  SlidingWindow window{VL_TRY(inner.fold_factor_size(tag)), VL_TRY(inner.window_factor_size(tag)), numbers[2]};
  // The zero checks come before the arithmetic, since v - 1 below would wrap around for v = 0.
  if (window.s == 0) return base::unexpected(base::Report("assertion failed: stride >= 1"));
  if (window.v == 0) return base::unexpected(base::Report(fmt::format("kernel({}) > 0", window.v)));
  if (window.u == 0) return base::unexpected(base::Report("output should be greater than 0"));
  const std::optional<uint64_t> covered = base::checked_mul(window.u, window.s);
  const std::optional<uint64_t> w = covered ? base::checked_add(*covered, window.v - 1) : std::nullopt;
  if (!w) return base::unexpected(base::Report(fmt::format("the sliding window of {} exceeds 64 bits", tag)));
  window.w = *w;
  return window;
}

bool holds_tag(const npu_ir_common::StridedAxes& part, const AxisTag& tag) {
  for (const npu_ir_common::StridedAxis& axis : part.axes) {
    if (axis.tag == tag) return true;
  }
  return false;
}

// The axis tagged T cut or padded to w elements, split into windows of v and stepped by s.
SlidingStep expand_window(TensorLike& input, const AxisTag& tag, const SlidingWindow& window, const PadValue& pad) {
  const ProjectionShape* shape = VL_TRY(input.shape.as_projection_shape());
  std::optional<uint64_t> position;
  // Searched from the back, so of several axes with this tag the last one is taken.
  for (uint64_t k = shape->ndim(); k-- > 0;) {
    if (shape->get_axis(k)->tag == tag) {
      position = k;
      break;
    }
  }
  if (!position) return sliding_refusal(fmt::format("sliding target axis({:?}) not found", base::dbg(tag)));
  // An earlier window may have grown the rank past the axes a byte can name.
  if (!npu_ir_common::is_axis_number(*position)) {
    return sliding_refusal(fmt::format("sliding target axis({:?}) at position {}: an axis number is one byte",
                                       base::dbg(tag), *position));
  }
  const uint64_t n = shape->get_axis(*position)->size;
  const auto axis = static_cast<uint8_t>(*position);
  // Against w = 8, an axis of n = 10 loses its last 2 elements and one of n = 6 gains 2 padding
  // elements at its end. At n = w the padding branch runs with an amount of 0.
  if (n > window.w) {
    const npu_ir_common::SliceEntry cut{axis, 0, window.w, 1};
    VL_TRY(npu_ir_common::slice(input, std::span(&cut, 1)));
  } else {
    const AxisPadding grow{0, axis, window.w - n};
    VL_TRY(npu_ir_common::pad(input, std::span(&grow, 1), pad));
  }
  // Needs the axis at exactly w elements: only then are there u x s window positions, which the
  // step by s reduces to u.
  VL_TRY(npu_ir_common::slide_axis(input, *position, window.v));
  const std::optional<AxisTag> positions = npu_ir_common::with_f_suffix(tag);
  if (!positions) base::panic_unwrap_none();
  return npu_ir_common::adjust_axis(input, *positions, static_cast<int64_t>(window.s));
}

// The partitioning axes of T's label take the tag of the first allocation-level axis whose
// base tag has that label.
void retag_partitioning(ProjectionShape& shape, const TileAxes& tiles, const AxisTag& tag) {
  // Stays null when no level has a matching axis. That is fatal only if the shape has a
  // partitioning axis of the label; a shape without one passes unchanged.
  const AxisTag* target = nullptr;
  for (const ContractionAxisList level : tiles.range(kSliceDummyLevel, kGatLevel + 1)) {
    for (const npu_ir::ContractionAxis& axis : level) {
      if (target == nullptr && npu_ir_common::has_same_label(npu_ir_common::truncate_label(axis.tag), tag)) {
        target = &axis.tag;
      }
    }
  }
  for (npu_ir_common::StridedAxis& axis : shape.partitioning_shape.axes) {
    if (!npu_ir_common::has_same_label(axis.tag, tag)) continue;
    if (target == nullptr) base::panic("failed to find axis tag to allocate");
    axis.tag = *target;
  }
}

}  // namespace

SlidingStep allocate_sliding_axes(TensorLike& input, const npu_ir::TuContractionAxes& inner,
                                  std::pair<uint64_t, uint64_t> tail_padding, const PadValue& pad,
                                  std::span<const Sliding> slidings) {
  std::vector<SlidingWindow> windows;
  // Every sliding is checked before the input is touched, so a bad last one is refused with the
  // input unchanged. windows[k] belongs to slidings[k].
  for (const Sliding& sliding : slidings) windows.push_back(VL_TRY(window_of(inner, sliding)));
  // The tail padding and the windows name their axes by one byte: an input of more axes is
  // refused before anything is padded or cut, rather than working on the axis of the low byte.
  if (!npu_ir_common::fits_axis_numbers(input.shape.ndim())) {
    return sliding_refusal(fmt::format("an input of {} axes: an axis number is one byte", input.shape.ndim()));
  }

  if (input.shape.ndim() > 0) {
    const AxisPadding tail{tail_padding.first, static_cast<uint8_t>(input.shape.ndim() - 1), tail_padding.second};
    // Comes before the windows: when the last axis is itself a sliding target, its padded size is
    // the n compared with w.
    VL_TRY(npu_ir_common::pad(input, std::span(&tail, 1), pad));
  } else if (tail_padding != std::pair<uint64_t, uint64_t>{0, 0}) {
    return sliding_refusal("the tail padding of an input without axes");
  }
  // Without slidings the shape need not be a projection, as nothing below asks for one.
  if (slidings.empty()) return {};

  const TileAxes tiles(inner);
  for (std::size_t k = 0; k < slidings.size(); ++k) {
    const AxisTag& tag = slidings[k].first;
    const ProjectionShape* shape = VL_TRY(input.shape.as_projection_shape());
    if (holds_tag(shape->in_slice_shape, tag) || holds_tag(shape->tail_shape, tag)) {
      VL_TRY(expand_window(input, tag, windows[k], pad));
    }
    const std::vector<npu_ir_common::TaggedAxis> window_axes = sliding_tile_axes(tiles, tag);
    // Runs for each sliding, whether or not its window was expanded. The shape is fetched again
    // because expand_window may have changed it.
    ProjectionShape* projection = VL_TRY(input.shape.as_projection_shape_mut());
    VL_TRY(projection->isolate_unit_axes(window_axes));
    retag_partitioning(*projection, tiles, tag);
  }
  return {};
}

}  // namespace npu_executor_common
