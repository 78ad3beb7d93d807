// The operands of a tensor-unit contraction laid over its tile axes, and the result's repeated
// axes. An operand's projection axes, in part order, must be the tile axes it holds (those it
// is not repeated along) in some order: the input matched by tag and size, the filter by tag
// ("incompatible sequences" otherwise). Its view takes them in tile order and gains a stride-0
// axis of the tile size for every tile axis it is repeated along, so that both views have one
// axis per tile axis, in tile order. Before that, the input's unit axes that no tile axis it
// holds names (equal tag, size 1) leave its shape.
#pragma once

#include <cstddef>
#include <span>

#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/tu_contraction/axis_lists.h"
#include "npu-ir-common/shape/placement/projection_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

enum class OperandSide { Input, Filter };

// The input's unit axes that its tile axes do not name, removed; "tensor shape({}) should be a
// projection." for another shape.
base::Result<void, base::Report> drop_unit_axes(npu_ir_common::TensorLike& input, const TileAxes& tiles);

// The operand's layout over the tile axes, from the layout of its projection axes.
base::Result<base::NdLayout, base::Report> tile_layout(const base::NdLayout& layout,
                                                       const npu_ir_common::ProjectionShape& shape,
                                                       const TileAxes& tiles, OperandSide side);

// A stride-0 axis of the tile axis's size inserted at the index of its tile position, for each
// position in order; an index past the rank stops.
base::NdLayout with_repeated_axes(base::NdLayout layout, std::span<const std::size_t> positions, const TileAxes& tiles);

// The operand's data as T over its tile layout.
template <class T>
base::Result<base::NdView<T>, base::Report> tile_view(const npu_ir_common::TensorLike& tensor, const TileAxes& tiles,
                                                      OperandSide side) {
  const npu_ir_common::ProjectionShape* shape = VL_TRY(tensor.shape.as_projection_shape());
  const base::NdView<T> view = VL_TRY(tensor.template view<T>());
  base::NdLayout layout = VL_TRY(tile_layout(view.layout(), *shape, tiles, side));
  return VL_TRY(base::NdView<T>::over_bytes(std::as_bytes(tensor.buffer.as_slice()), std::move(layout)));
}

// The result's array, the repeated axes inserted, written into the result tensor.
template <class T>
base::Result<void, base::Report> write_repeated(npu_ir_common::TensorLike& result, const base::NdView<T>& values,
                                                std::span<const std::size_t> positions, const TileAxes& tiles) {
  const std::span<const std::byte> bytes(values.base_bytes(), values.size() * sizeof(T));
  const base::NdView<T> repeated =
      VL_TRY(base::NdView<T>::over_bytes(bytes, with_repeated_axes(values.layout(), positions, tiles)));
  return result.write_array(repeated);
}

}  // namespace npu_executor_common
