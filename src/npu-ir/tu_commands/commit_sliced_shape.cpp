// The commit layout of a commit unit: its input shape's InSlice class cut into commits. The
// strides of one fetch-network flit become the axis "flit", which is narrowed to the commit
// length (whole SRAM accesses of the output); a packed tail of valid_count elements keeps its
// valid elements in front of each aligned run.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "base/arith.h"
#include "npu-ir-common/shape/multi/multi_shape_label_packing.h"
#include "npu-ir/tu_commands/element_widths.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::AxisTagLabel;
using npu_ir_common::MultiShape;

constexpr std::string_view kFlit = "flit";
constexpr std::string_view kAlignedValid = "aligned_valid";

base::Result<uint64_t, base::Report> round_up(uint64_t value, uint64_t multiple) {
  if (multiple == 0) return base::unexpected(base::Report(fmt::format("{} is rounded up to a multiple of 0", value)));
  const std::optional<uint64_t> units = base::checked_div_ceil(value, multiple);
  const std::optional<uint64_t> rounded = units ? base::checked_mul(*units, multiple) : std::nullopt;
  if (!rounded) {
    return base::unexpected(base::Report(fmt::format("{} rounded up to a multiple of {} passes 64 bits", value, multiple)));
  }
  return *rounded;
}

base::Result<uint64_t, base::Report> times(uint64_t a, uint64_t b) {
  const std::optional<uint64_t> product = base::checked_mul(a, b);
  if (!product) return base::unexpected(base::Report(fmt::format("{} times {} passes 64 bits", a, b)));
  return *product;
}

// The InSlice axis carrying the label keeps the window of `size` positions from `offset` on,
// followed by `rpad` more padding; the class is drained around it.
base::Result<void, base::Report> cut_labelled_axis(MultiShape& shape, std::string_view label, uint64_t offset,
                                                   uint64_t size, uint64_t rpad = 0) {
  const MultiShape::FoundAxis found = VL_TRY(shape.find_axis_with_alias_deep(AxisClass::InSlice, label));
  VL_TRY(found.axis->slice(found.packing, offset, size));
  if (rpad != 0) found.axis->pad(0, rpad);
  return shape.drain_axes_around(AxisClass::InSlice, found.position);
}

base::Result<void, base::Report> pack_in_slice(MultiShape& shape, uint64_t limit, std::string_view label) {
  VL_TRY(npu_ir_common::pack_stride_range(shape, AxisClass::InSlice, 1, limit, AxisTagLabel::shared(label)));
  return {};
}

}  // namespace

base::Result<std::pair<MultiShape, uint64_t>, base::Report> CommitUnit::derive_sliced_shape(bool aligned_tail) const {
  MultiShape shape = input_shape;
  // 1. and 2.
  const uint64_t width = data_width_in_bytes();
  const uint64_t d = VL_TRY(elements_in_bytes(width, input_element_type));
  VL_TRY(pack_in_slice(shape, d, kFlit));
  const MultiShape::PositionedAxis flit = VL_TRY(shape.find_axis_with_alias(AxisClass::InSlice, kFlit));
  // 3.
  const uint64_t c = VL_TRY(commit_size_in_elements());
  uint64_t f = VL_TRY(round_up(flit.axis->size(), c));
  if (aligned_tail) {
    const uint64_t a = output_tail_shape_alignment;
    const uint64_t t = shape.tail_alignment;
    if (a == 0 || t == 0) {
      return base::unexpected(base::Report(fmt::format(
          "a commit aligned to the tail needs tail alignments other than 0 (output {}, input {})", a, t)));
    }
    const uint64_t v = flit.axis->volume() / base::div_ceil(t, a);
    const uint64_t whole_accesses = VL_TRY(round_up(std::max(flit.axis->size(), v), c));
    f = std::min(d, VL_TRY(round_up(whole_accesses, a)));
  }
  // 4.
  uint64_t commit_in = width;
  if (num_channels() == 1) {
    const uint64_t per_word = VL_TRY(elements_in_bytes(8, input_element_type));
    const uint64_t bits = VL_TRY(times(f, 64 / per_word));
    commit_in = bits / 8 + (bits % 8 != 0 ? 1 : 0);
    VL_TRY(cut_labelled_axis(shape, kFlit, 0, f));
  }
  // 5.
  VL_TRY(shape.remove_alias(AxisClass::InSlice, kFlit));
  VL_TRY(shape.remove_alias(AxisClass::InSlice, "base_commit_length"));
  // 6. A packed tail: the first valid_count elements of each aligned run of o are kept, and
  // the runs are then laid end to end (l elements, padded to whole SRAM accesses).
  if (valid_count != 0) {
    const uint64_t o = VL_TRY(round_up(valid_count, c));
    const uint64_t volume = VL_TRY(shape.volume_of_classes(AxisClass::InSlice));
    const uint64_t l = VL_TRY(times(valid_count, volume / o)) + volume % o;
    const uint64_t m = VL_TRY(round_up(l, c));
    VL_TRY(shape.align_class(AxisClass::InSlice, npu_ir_common::PowerOfTwoAxesAlignment{}, o));
    VL_TRY(pack_in_slice(shape, o, kAlignedValid));
    VL_TRY(cut_labelled_axis(shape, kAlignedValid, 0, valid_count));
    VL_TRY(shape.remove_alias(AxisClass::InSlice, kAlignedValid));
    const uint64_t aligned = VL_TRY(shape.volume_of_classes(AxisClass::InSlice));
    VL_TRY(pack_in_slice(shape, aligned, kAlignedValid));
    VL_TRY(cut_labelled_axis(shape, kAlignedValid, 0, l, m - l));
    VL_TRY(shape.remove_alias(AxisClass::InSlice, kAlignedValid));
  }
  // 7.
  VL_TRY(shape.merge_class(AxisClass::InSlice));
  return std::pair{std::move(shape), commit_in};
}

}  // namespace npu_ir
