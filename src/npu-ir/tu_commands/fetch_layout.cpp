#include "npu-ir/tu_commands/fetch_layout.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/checked_values.h"
#include "npu-config/global_config.h"
#include "npu-config/sequencer_limits.h"
#include "npu-ir-common/access/sequencer_entries.h"
#include "npu-ir-common/shape/velmops.h"
#include "npu-ir/tu_commands/fetch_size.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::StridedAxis;

constexpr std::string_view kInterleaveLabel = "interleave";

// The slice paddings of a padding, for every slice alike or one per slice.
std::span<const fetch::SlicePadding> slice_paddings(const fetch::Padding& padding) {
  if (const auto* all = std::get_if<fetch::padding::AllSlice>(&padding)) return {&all->inner, 1};
  return std::get<fetch::padding::PerSlice>(padding).inner;
}

// Whether the target axis of `tag` has stride 1; "invalid axis" when the target lacks it.
base::Result<bool, base::Report> has_unit_stride(const npu_ir_common::BufferShape& target, const AxisTag& tag) {
  return VL_TRY(target.in_slice_axis_size_and_stride(npu_ir_common::TagSelector{tag})).second == 1;
}

// The target axes (in-slice, then tail) that the zero points share, and whether their tail
// differs from the target's.
std::pair<std::vector<npu_ir_common::AxisSelector>, bool> zero_point_axes(
    const npu_ir_common::BufferShape& target, const npu_ir_common::BufferShape& zero_points) {
  std::vector<npu_ir_common::AxisSelector> kept;
  uint64_t position = 0;
  for (const npu_ir_common::TaggedAxis* axis : target.iter_in_slice_and_tail()) {
    const auto same = [&](const npu_ir_common::TaggedAxis* other) {
      return other->tag == axis->tag && other->size == axis->size;
    };
    if (std::ranges::any_of(zero_points.iter_in_slice_and_tail(), same)) {
      kept.emplace_back(npu_ir_common::IndexSelector{position});
    }
    ++position;
  }
  return {std::move(kept), !(zero_points.tail_shape == target.tail_shape)};
}

// The levels between the selected ones merged; the selected levels and their tags stay.
npu_ir_common::StridedAxes regroup_layout(SequencerEntries layout,
                                          std::span<const npu_ir_common::AxisSelector> selectors) {
  std::vector<std::size_t> kept;
  for (const npu_ir_common::AxisSelector& selector : selectors) {
    const std::optional<std::size_t> position = selector.position_in(std::span<const StridedAxis>(layout.entries));
    if (position && *position < layout.entries.size()) kept.push_back(*position);
  }
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    if (std::ranges::find(kept, i) == kept.end()) layout.entries[i].tag = npu_ir_common::NoneTag{};
  }
  npu_ir_common::velmops::merge_axes_between(layout.entries, std::move(kept), true, std::nullopt);
  return {std::move(layout.entries), layout.base_offset};
}

bool is_interleave_axis(const StridedAxis& axis) {
  const npu_ir_common::AxisTagLabel* label = axis.tag.find_label();
  return label != nullptr && label->text() == kInterleaveLabel;
}

}  // namespace

base::Result<std::vector<npu_ir_common::AxisSelector>, base::Report> preserved_axes(const FetchSequencer& fetch) {
  std::vector<npu_ir_common::AxisSelector> kept;
  bool innermost = false;
  std::optional<npu_ir_common::BufferShape> target;
  const auto target_shape = [&]() -> base::Result<const npu_ir_common::BufferShape*, base::Report> {
    if (!target) target = VL_TRY(fetch.sequencer.target_shape());
    return &*target;
  };
  const std::vector<StridedAxis>& projection = fetch.sequencer.projection.axes;
  if (const auto* tables = std::get_if<fetch::fetch_mode::MultipleTableLookUp>(&fetch.fetch_mode)) {
    const auto tiled = std::ranges::find(projection, tables->tiled_axis_tag, &StridedAxis::tag);
    if (tiled == projection.end()) {
      return base::unexpected(base::Report(fmt::format("the tiled axis {} is no axis of the projection [{}]",
                                                       tables->tiled_axis_tag, fmt::join(projection, ", "))));
    }
    kept.emplace_back(npu_ir_common::IndexSelector{static_cast<uint64_t>(tiled - projection.begin())});
  } else if (const auto* loop = std::get_if<fetch::fetch_mode::TensorLoopWithZeropoints>(&fetch.fetch_mode)) {
    const npu_ir_common::BufferShape* target_axes = VL_TRY(target_shape());
    auto [shared, tail_differs] = zero_point_axes(*target_axes, loop->zero_points_shape);
    kept = std::move(shared);
    innermost = tail_differs;
  } else if (const auto* indirect = std::get_if<fetch::fetch_mode::IndirectLoop>(&fetch.fetch_mode)) {
    kept.emplace_back(npu_ir_common::TagSelector{indirect->indirect_axis});
    const npu_ir_common::BufferShape* target_axes = VL_TRY(target_shape());
    innermost = VL_TRY(has_unit_stride(*target_axes, indirect->indirect_axis));
  }
  for (const fetch::SlicePadding& slice : slice_paddings(fetch.padding)) {
    const auto* pad = std::get_if<fetch::slice_padding::LastAxisPad>(&slice);
    if (pad == nullptr) continue;
    kept.emplace_back(npu_ir_common::TagSelector{pad->last_axis});
    if (pad->valid_count_axis) kept.emplace_back(npu_ir_common::TagSelector{*pad->valid_count_axis});
    innermost = true;
  }
  if (const auto* per_axis = std::get_if<fetch::conversion::DequantizePerAxis>(&fetch.conversion)) {
    kept.emplace_back(npu_ir_common::TagSelector{per_axis->axis});
    const npu_ir_common::BufferShape* target_axes = VL_TRY(target_shape());
    if (VL_TRY(has_unit_stride(*target_axes, per_axis->axis))) innermost = true;
  }
  if (innermost) kept.emplace_back(npu_ir_common::LastSelector{});
  if (fetch.interleave) {
    kept.emplace_back(
        npu_ir_common::TagSelector{AxisTag::label_stride(npu_ir_common::AxisTagLabel::shared(kInterleaveLabel), 1)});
  }
  for (const StridedAxis& axis : projection) {
    if (std::holds_alternative<npu_ir_common::SparseLabelStrideTag>(axis.tag)) {
      kept.emplace_back(npu_ir_common::TagSelector{axis.tag});
    }
  }
  return kept;
}

base::Result<npu_ir_common::StridedAxes, base::Report> fetch_shape(const FetchSequencer& fetch) {
  std::vector<npu_ir_common::AxisSelector> selectors = VL_TRY(preserved_axes(fetch));
  SequencerEntries layout = VL_TRY(fetch.sequencer.entries(selectors));
  const uint64_t size = VL_TRY(fetch_size(fetch));
  VL_TRY(npu_ir_common::velmops::step_axis(layout.entries, npu_ir_common::LastSelector{}, size));
  // A position in the projection is no position among the loop levels once the tail merged:
  // a kept axis is found again by its tag, which the loop levels keep.
  for (npu_ir_common::AxisSelector& selector : selectors) {
    const auto* index = std::get_if<npu_ir_common::IndexSelector>(&selector);
    const std::vector<StridedAxis>& projection = fetch.sequencer.projection.axes;
    if (index != nullptr && index->position < projection.size() && !projection[index->position].tag.is_none()) {
      selector = npu_ir_common::TagSelector{projection[index->position].tag};
    }
  }
  selectors.insert(selectors.begin(), npu_ir_common::LastSelector{});
  return regroup_layout(std::move(layout), selectors);
}

base::Result<npu_ir_common::SequencerLayout, base::Report> sequencer_registers(
    const npu_ir_common::StridedAxes& shape) {
  std::vector<uint64_t> sizes;
  std::vector<int64_t> strides;
  for (const StridedAxis& axis : shape.axes) {
    sizes.push_back(axis.size);
    strides.push_back(axis.stride);
  }
  npu_ir_common::SequencerLayout registers;
  registers.limits = VL_TRY(npu_config::sequencer_limits(std::move(sizes)));
  if (!base::checked_cast<uint32_t>(shape.base)) return base::unexpected(base::Report(npu_config::TryFromIntError{}));
  registers.offset = static_cast<uint64_t>(shape.base);
  registers.strides = VL_TRY(npu_ir_common::sequencer_stride_entries(registers.offset, strides)).entries;
  return registers;
}

base::Result<npu_ir_common::SequencerLayout, base::Report> sequencer_config(const FetchSequencer& fetch,
                                                                            std::span<const uint32_t> bases) {
  if (fetch.interleave && bases.size() != 2) {
    return base::unexpected(base::Report("two sram inputs should be given to an interleaving FetchSequencer"));
  }
  if (!fetch.interleave && bases.size() != 1) {
    return base::unexpected(base::Report("only one sram input should be given to a non-interleaving FetchSequencer"));
  }
  npu_ir_common::StridedAxes shape = VL_TRY(fetch_shape(fetch));
  const npu_config::Config& config = npu_config::global_config();
  const int64_t word = config.sram_access_width;
  const int64_t first = int64_t{bases[0]} * word;
  shape.base += first;
  if (shape.base < 0) shape.base += int64_t{config.size_sram_slice_address_space};
  if (fetch.interleave) {
    const auto axis = std::ranges::find_if(shape.axes, is_interleave_axis);
    if (axis == shape.axes.end()) {
      return base::unexpected(
          base::Report(fmt::format("the fetch shape [{}] of an interleaving FetchSequencer has no interleave axis",
                                   fmt::join(shape.axes, ", "))));
    }
    axis->stride = int64_t{bases[1]} * word - first;
  }
  return sequencer_registers(shape);
}

base::Result<std::span<const uint16_t>, base::Report> indices_for_slice(const fetch::IndirectIndices& indices,
                                                                        uint64_t slice) {
  const uint64_t slices = npu_config::global_config().num_slices_per_execution();
  const int bits = static_cast<int>(std::bit_width(slices)) - 1;
  uint64_t index = 0;
  for (int position = bits - 1; position >= 0; --position) {
    if ((indices.broadcast_bitmap.value >> position) & 1) continue;
    index = index * 2 + ((slice >> position) & 1);
  }
  if (index >= indices.indices_vec.size()) {
    return base::unexpected(
        base::Report(fmt::format("slice {} selects index list {} of {}", slice, index, indices.indices_vec.size())));
  }
  return std::span<const uint16_t>(indices.indices_vec[index]);
}

}  // namespace npu_ir
