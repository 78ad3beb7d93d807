/*
 * Resolves a packed axis against a shape by searching for the axis whose alias equals the kind's
 * label. Sizes and plain conversions rest on that one lookup, while a tile is built from its
 * members, recursively when it has no label. A failed lookup or an overflowing volume comes back
 * as an error Report that quotes the debug form.
 */
#include "npu-ir/tu_commands/packed_axis.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir {

namespace {

// Indexed by the numeric value of Kind, so the entries must keep the order of its enumerators.
constexpr std::array<std::string_view, 7> kPackedAxisLabels = {
    "DIM2", "DIM1", "DIM0", "InSliceHead", "InSliceDIM1Chunk", "InSliceDIM0Chunk", "Tiled"};

}  // namespace

PackedAxis PackedAxis::tiled_of(std::vector<PackedAxis> axes, std::optional<npu_ir_common::AxisTagLabel> label) {
  PackedAxis tile(Kind::Tiled);
  tile.tiled = std::move(axes);
  tile.tile_label = std::move(label);
  return tile;
}

std::string_view PackedAxis::label() const { return kPackedAxisLabels[static_cast<std::size_t>(kind)]; }

base::Result<npu_ir_common::MultiShapeAxis, base::Report> PackedAxis::find_axis(
    const npu_ir_common::MultiShape& shape) const {
  // The order decides which axis wins when both classes hold the label.
  for (const npu_ir_common::AxisClass axis_class :
       {npu_ir_common::AxisClass::Partitioning, npu_ir_common::AxisClass::InSlice}) {
    if (auto found = shape.position_of_alias(axis_class, label())) return *found->axis;
  }
  return base::unexpected(base::Report(fmt::format("Cannot find packed_axes: {}", debug_form())));
}

base::Result<uint64_t, base::Report> PackedAxis::size_in(const npu_ir_common::MultiShape& shape) const {
  return VL_TRY(find_axis(shape)).volume();
}

base::Result<npu_ir_common::MultiShapeAxis, base::Report> PackedAxis::to_axis(
    const npu_ir_common::MultiShape& shape) const {
  if (kind != Kind::Tiled) return find_axis(shape);
  if (!tile_label) {
    std::vector<npu_ir_common::MultiShapeAxis> axes;
    for (const PackedAxis& axis : tiled) axes.push_back(VL_TRY(axis.to_axis(shape)));
    return npu_ir_common::MultiShapeAxis::pack_axes(std::move(axes));
  }
  // A labelled tile keeps only the product of its members' sizes, not their axes: sizes 4 and 8
  // give one axis of 32, and an empty list gives 1.
  uint64_t volume = 1;
  for (const PackedAxis& axis : tiled) {
    const std::optional<uint64_t> product = base::checked_mul(volume, VL_TRY(axis.size_in(shape)));
    if (!product) return base::unexpected(base::Report(fmt::format("the tile {} passes 64 bits", debug_form())));
    volume = *product;
  }
  return npu_ir_common::MultiShapeAxis::new_axis(npu_ir_common::TileKind{},
                                                 npu_ir_common::AxisTag::label_stride(*tile_label, 1), 0, volume);
}

std::string PackedAxis::debug_form() const {
  std::string form(label());
  if (kind != Kind::Tiled) return form;
  form += "([";
  // Members nest through their own debug form: DIM1 and DIM0 without a label read "Tiled([DIM1,
  // DIM0], None)".
  for (std::size_t k = 0; k < tiled.size(); ++k) form += (k ? ", " : "") + tiled[k].debug_form();
  form += tile_label ? fmt::format("], Some({}))", base::debug_string(*tile_label)) : std::string("], None)");
  return form;
}

}  // namespace npu_ir
