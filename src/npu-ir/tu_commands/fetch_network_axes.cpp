#include "npu-ir/tu_commands/fetch_network_axes.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "base/arith.h"
#include "npu-ir-common/axis/axis_class.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::MultiShapeAxis;
using AxisResult = base::Result<MultiShapeAxis, base::Report>;

constexpr std::array<std::string_view, 7> kFetchDimLabels = {
    "DIM2", "DIM1", "DIM0", "InSliceHead", "InSliceDIM1Chunk", "InSliceDIM0Chunk", "Tiled"};

// The first axis of the partitioning, then of the in-slice class that carries `label`.
const MultiShapeAxis* axis_with_label(const npu_ir_common::MultiShape& shape, std::string_view label) {
  for (const AxisClass axis_class : {AxisClass::Partitioning, AxisClass::InSlice}) {
    for (const MultiShapeAxis& axis : shape.axes_of_class(axis_class)) {
      if (npu_ir_common::contains_label(axis.aliases(), label)) return &axis;
    }
  }
  return nullptr;
}

MultiShapeAxis tile_axis(std::string label, uint64_t size) {
  return MultiShapeAxis::new_axis(
      npu_ir_common::TileKind{},
      npu_ir_common::AxisTag::label_stride(npu_ir_common::AxisTagLabel::owned(std::move(label)), 1), 0, size);
}

AxisResult dim_axis(const npu_ir_common::MultiShape& shape, const FetchDim& dim) {
  if (dim.kind != FetchDim::Kind::Tiled) return find_dim_axis(shape, dim);
  if (!dim.label) {
    std::vector<MultiShapeAxis> tiles;
    for (const FetchDim& inner : dim.dims) tiles.push_back(VL_TRY(dim_to_tile_axis(shape, inner)));
    return MultiShapeAxis::pack_axes(std::move(tiles));
  }
  uint64_t size = 1;
  for (const FetchDim& inner : dim.dims) {
    const MultiShapeAxis& axis = VL_TRY(find_dim_axis(shape, inner));
    const std::optional<uint64_t> product = base::checked_mul(size, axis.volume());
    if (!product) return base::unexpected(base::Report(fmt::format("the tile {} passes 64 bits", *dim.label)));
    size = *product;
  }
  return tile_axis(*dim.label, size);
}

}  // namespace

std::string_view FetchDim::kind_label() const { return kFetchDimLabels[static_cast<std::size_t>(kind)]; }

AxisResult find_dim_axis(const npu_ir_common::MultiShape& shape, const FetchDim& dim) {
  const MultiShapeAxis* axis = axis_with_label(shape, dim.kind_label());
  if (axis == nullptr)
    return base::unexpected(base::Report(fmt::format("Cannot find packed_axes: {}", dim.kind_label())));
  return *axis;
}

AxisResult dim_to_tile_axis(const npu_ir_common::MultiShape& shape, const FetchDim& dim) {
  const MultiShapeAxis axis = VL_TRY(find_dim_axis(shape, dim));
  return tile_axis(fmt::format("{}", axis.tag()), axis.volume());
}

AxisResult segment_to_axis(const npu_ir_common::MultiShape& shape, const FetchDim& dim) {
  MultiShapeAxis axis = VL_TRY(dim_axis(shape, dim));
  const std::optional<uint64_t> count = npu_ir_common::power_of_two_padded(axis.volume());
  if (!count) {
    return base::unexpected(base::Report(fmt::format("the axis of {} has no power-of-two count", dim.kind_label())));
  }
  std::vector<MultiShapeAxis> axes;
  axes.push_back(std::move(axis));
  return MultiShapeAxis::slice_and_stride(std::move(axes), nullptr, 1, 0, *count);
}

}  // namespace npu_ir
