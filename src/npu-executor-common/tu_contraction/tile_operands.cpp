/*
 * Brings an operand's axes into tile order by permuting shape and stride entries, then inserts
 * stride-0 axes for the tile axes it is repeated along. Only layouts are computed, no element is
 * moved. Both the check for unit axes and the permutation rest on the same list of held tile axes,
 * so they agree on what the operand must provide.
 */
#include "npu-executor-common/tu_contraction/tile_operands.h"

#include <string>
#include <vector>

#include "base/panic.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "vod-izodo/permutation.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::TaggedAxis;

// A set tile flag means the operand does not hold the axis: its data is repeated along it.
bool repeated_along(const npu_ir::ContractionAxis& axis, OperandSide side) {
  return side == OperandSide::Input ? axis.is_input_tile : axis.is_filter_tile;
}

// The tile axes the operand holds, in tile order.
std::vector<TaggedAxis> held_tile_axes(const TileAxes& tiles, OperandSide side) {
  std::vector<TaggedAxis> held;
  for (const npu_ir::ContractionAxis* axis : tiles.axes) {
    if (!repeated_along(*axis, side)) held.push_back({axis->tag, axis->size});
  }
  return held;
}

}  // namespace

base::Result<void, base::Report> drop_unit_axes(npu_ir_common::TensorLike& input, const TileAxes& tiles) {
  npu_ir_common::ProjectionShape* shape = VL_TRY(input.shape.as_projection_shape_mut());
  const std::vector<TaggedAxis> held = held_tile_axes(tiles, OperandSide::Input);
  // Walked from the back so that removing axis k leaves the positions still to be visited
  // unchanged.
  for (std::size_t k = shape->ndim(); k-- > 0;) {
    const npu_ir_common::StridedAxis& axis = *shape->get_axis(k);
    if (axis.size == 1 && std::ranges::find(held, TaggedAxis{axis.tag, 1}) == held.end()) {
      shape->remove_axis(k);
    }
  }
  return {};
}

base::Result<base::NdLayout, base::Report> tile_layout(const base::NdLayout& layout,
                                                       const npu_ir_common::ProjectionShape& shape,
                                                       const TileAxes& tiles, OperandSide side) {
  const std::vector<TaggedAxis> axes = shape.tagged_axes();
  const std::vector<TaggedAxis> held = held_tile_axes(tiles, side);
  const auto same_tag = [](const TaggedAxis& a, const TaggedAxis& b) { return a.tag == b.tag; };
  const vod_izodo::Permutation order = side == OperandSide::Input
                                           ? VL_TRY(vod_izodo::permutation_between(axes, held))
                                           : VL_TRY(vod_izodo::permutation_between(axes, held, same_tag));
  base::NdLayout tiled{.shape = {}, .strides = {}, .offset = layout.offset};
  // Entry i of the order is the operand axis that serves the i-th held tile axis; its stride moves
  // with its size, so each index still reaches the same element.
  for (const std::size_t axis : order) {
    tiled.shape.push_back(layout.shape[axis]);
    tiled.strides.push_back(layout.strides[axis]);
  }
  std::vector<std::size_t> repeated;
  for (std::size_t k = 0; k < tiles.axes.size(); ++k) {
    if (repeated_along(*tiles.axes[k], side)) repeated.push_back(k);
  }
  return with_repeated_axes(std::move(tiled), repeated, tiles);
}

base::NdLayout with_repeated_axes(base::NdLayout layout, std::span<const std::size_t> positions,
                                  const TileAxes& tiles) {
  // Each position counts in the final layout, so they must come in ascending order. Sizes [4, 5]
  // with position 1 of tile size 3 become [4, 3, 5], with strides [a, 0, b]. A position equal to
  // the rank appends.
  for (const std::size_t k : positions) {
    if (k > layout.rank()) base::panic_index_out_of_bounds(std::to_string(layout.rank()), std::to_string(k));
    const auto at = static_cast<std::ptrdiff_t>(k);
    layout.shape.insert(layout.shape.begin() + at, tiles.axes[k]->size);
    layout.strides.insert(layout.strides.begin() + at, 0);
  }
  return layout;
}

}  // namespace npu_executor_common
