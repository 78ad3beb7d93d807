/*
 * Carries out a transpose record in two passes over the same fields. check_record first replays
 * the broadcasts and windows on axis sizes alone; calculate_low_level_transpose2 then applies them
 * to one copy of the input, in the same order. Both passes turn tags into axis numbers through
 * find_axis, and those numbers belong to the layout they were looked up in: the input's until the
 * axes are permuted, the output's afterwards. A change to one pass therefore needs the matching
 * change in the other.
 */
#include "npu-executor-common/layout/low_level_transpose.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "npu-executor-common/routines/axis_lookups.h"
#include "npu-ir-common/access/tensor_pad.h"
#include "npu-ir-common/access/tensor_permute.h"
#include "npu-ir-common/access/tensor_relayout.h"
#include "npu-ir-common/access/tensor_slice.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir/operators/operator.h"
#include "vod-izodo/permutation.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::BufferShape;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TensorLike;
using Report = base::Report;
using Window = std::pair<AxisTag, std::pair<uint64_t, uint64_t>>;

// Where a tag sits in one layout and the size of that axis there; the number means nothing in
// another layout.
struct TaggedPosition {
  uint8_t axis = 0;
  uint64_t size = 0;
};

// A position above 255 gets the same error as a missing tag, so the narrowing to a byte below
// never cuts a number short. `role` only goes into the message, telling which field of the record
// named the tag.
base::Result<TaggedPosition, Report> find_axis(const AxisTag& tag, const BufferShape& layout, const char* role) {
  const std::optional<uint64_t> position = position_of_tag(tag, layout);
  if (!position || *position > std::numeric_limits<uint8_t>::max()) {
    return base::unexpected(Report(fmt::format("the {} axis {} is not an axis of {}", role, tag, layout)));
  }
  return TaggedPosition{static_cast<uint8_t>(*position), layout.all_axes()[*position]->size};
}

// The slicing's own words for a window longer than its axis.
Report slicing_refusal() { return Report("sliced size must be smaller or equal to original size"); }

// The result points into `windows` and is null when no entry carries the tag; later entries of the
// same tag are not looked at.
const Window* first_window_of(const AxisTag& tag, const std::vector<Window>& windows) {
  for (const Window& window : windows) {
    if (window.first == tag) return &window;
  }
  return nullptr;
}

// The size each input axis has after the broadcasts and the input windows, checking the
// windows against their axes; then each output window against the output axis and that size.
base::Result<void, Report> check_record(const npu_ir::op::LowLevelTranspose2& transpose, const BufferShape& input,
                                        const BufferShape& output) {
  // Running size of each input axis, indexed like all_axes(), so a position from find_axis can be
  // used on it directly.
  std::vector<uint64_t> sizes;
  for (const TaggedAxis* axis : input.all_axes()) sizes.push_back(axis->size);
  for (const AxisTag& tag : transpose.broadcast_axes) {
    uint64_t target = VL_TRY(find_axis(tag, output, "broadcast")).size;
    // With a window, the axis is repeated only to the window's size, because the padding supplies
    // the rest. For an output axis of 8 and a window of start 2 and size 3, the data is repeated
    // to 3, then gets 2 zeros before and 3 after.
    if (const Window* window = first_window_of(tag, transpose.output_slice)) target = window->second.second;
    const TaggedPosition at = VL_TRY(find_axis(tag, input, "broadcast"));
    // The broadcast cuts the axis to its first position, which an empty axis does not have.
    if (sizes[at.axis] == 0) return base::unexpected(slicing_refusal());
    sizes[at.axis] = target;
  }
  // Kept apart from `sizes` so that each input window is measured against the axis as the
  // broadcasts left it, not as another window did; the data pass likewise hands all windows to one
  // slice call.
  std::vector<uint64_t> windowed = sizes;
  for (const auto& [tag, range] : transpose.input_slice) {
    const TaggedPosition at = VL_TRY(find_axis(tag, input, "input_slice"));
    const auto [start, size] = range;
    if (size > sizes[at.axis]) return base::unexpected(slicing_refusal());
    // The size was compared first, so this subtraction cannot wrap, and start + size, which could
    // overflow, is never formed. On an axis of 10, a window of size 4 may start at 6 at the
    // latest.
    if (start > sizes[at.axis] - size) {
      return base::unexpected(Report(fmt::format("the input window {}..+{} of axis {} leaves its {} positions", start,
                                                 size, tag, sizes[at.axis])));
    }
    windowed[at.axis] = size;
  }
  for (const auto& [tag, range] : transpose.output_slice) {
    const TaggedPosition out = VL_TRY(find_axis(tag, output, "output_slice"));
    const auto [start, size] = range;
    // The first test guards the subtraction in the second. A start equal to the axis size passes
    // only with size 0.
    if (start > out.size || size > out.size - start) {
      return base::unexpected(Report(
          fmt::format("the output window {}..+{} of axis {} leaves its {} positions", start, size, tag, out.size)));
    }
    // An output axis the input lacks is the axis order's error, found when the axes are matched.
    const std::optional<uint64_t> in = position_of_tag(tag, input);
    if (!in) continue;
    // The data has to fill its window exactly: the padding is computed from the window's size, so
    // another size would leave the axis longer or shorter than the output's.
    if (size != windowed[*in]) {
      return base::unexpected(Report(
          fmt::format("the output window of axis {} holds {} positions, the data {}", tag, size, windowed[*in])));
    }
  }
  return {};
}

std::vector<AxisTag> tags_of(const BufferShape& layout) {
  std::vector<AxisTag> tags;
  for (const TaggedAxis* axis : layout.all_axes()) tags.push_back(axis->tag);
  return tags;
}

}  // namespace

base::Result<npu_ir_common::IrBuffer, Report> calculate_low_level_transpose2(
    const npu_ir::op::LowLevelTranspose2& transpose, const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(transpose.input));
  const BufferShape input_layout = VL_TRY(input->shape.to_buffer_shape());
  const TensorLike* output = VL_TRY(tensors.get(transpose.output));
  const BufferShape output_layout = VL_TRY(output->shape.to_buffer_shape());
  // Runs before the copy is touched; the unsigned subtraction in the padding step relies on it.
  VL_TRY(check_record(transpose, input_layout, output_layout));

  TensorLike copy = *input;
  for (const AxisTag& tag : transpose.broadcast_axes) {
    uint64_t target = VL_TRY(find_axis(tag, output_layout, "broadcast")).size;
    if (const Window* window = first_window_of(tag, transpose.output_slice)) target = window->second.second;
    const uint8_t axis = VL_TRY(find_axis(tag, input_layout, "broadcast")).axis;
    // Keeps position 0 alone, so the repeat yields equal positions: a, b, c with target 4 becomes
    // a, a, a, a.
    const npu_ir_common::SliceEntry first{axis, 0, 1, 1};
    VL_TRY(npu_ir_common::slice(copy, std::span(&first, 1)));
    VL_TRY(npu_ir_common::repeat_along_axis(copy, axis, target));
  }
  // Input-layout positions are still right here, since slicing and repeating change sizes but not
  // the order of axes.
  std::vector<npu_ir_common::SliceEntry> windows;
  for (const auto& [tag, range] : transpose.input_slice) {
    windows.push_back({VL_TRY(find_axis(tag, input_layout, "input_slice")).axis, range.first, range.second, 1});
  }
  if (!windows.empty()) VL_TRY(npu_ir_common::slice(copy, windows));

  // From the permutation on, axis numbers refer to the output layout, which is why the paddings
  // below look their tags up there.
  const vod_izodo::Permutation order =
      VL_TRY(vod_izodo::permutation_between(tags_of(input_layout), tags_of(output_layout)));
  VL_TRY(npu_ir_common::permute_axes(copy, order));

  std::vector<npu_ir_common::AxisPadding> paddings;
  for (const auto& [tag, range] : transpose.output_slice) {
    const TaggedPosition at = VL_TRY(find_axis(tag, output_layout, "output_slice"));
    const auto [start, size] = range;
    // A window over the whole axis needs no zeros.
    if (start == 0 && size == at.size) continue;
    paddings.push_back({start, at.axis, at.size - start - size});
  }
  VL_TRY(npu_ir_common::pad(copy, paddings, npu_ir_common::PadValue(npu_ir_common::PadZero{})));
  VL_TRY(npu_ir_common::relayout_to_buffer_shape(copy, output_layout));
  return std::move(copy).into_buffer();
}

}  // namespace npu_executor_common
