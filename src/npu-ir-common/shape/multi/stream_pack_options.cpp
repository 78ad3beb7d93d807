// The options of projecting one multi-part shape onto another.
#include "npu-ir-common/shape/multi/stream_pack_options.h"

#include <algorithm>
#include <optional>
#include <span>
#include <variant>

#include "base/arith.h"
#include "npu-ir-common/internal/multi_shape_overflow.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {
namespace {

// The product of the axes' volumes, or of the sizes of their plain Tile axes alone (symbolic
// tiles do not count).
base::Result<uint64_t, base::Report> class_product(const MultiShape& shape, std::span<const MultiShapeAxis> axes,
                                                   bool tiles_only) {
  // Starting from 1 means that a class without axes, or without tiles when only tiles count,
  // leaves the result of the caller unchanged.
  uint64_t product = 1;
  for (const MultiShapeAxis& axis : axes) {
    uint64_t factor = axis.volume();
    if (tiles_only) {
      const auto* plain = std::get_if<PlainAxis>(&axis);
      // An axis that is no plain tile is skipped, not multiplied in, so a tile inside a pack has
      // no effect on this product.
      if (plain == nullptr || !plain->kind.is_tile()) continue;
      factor = plain->axis.size;
    }
    const std::optional<uint64_t> next = base::checked_mul(product, factor);
    if (!next) return base::unexpected(positions_overflow(shape));
    product = *next;
  }
  return product;
}

bool tiles_as_stride_zero(const MultiShape& shape) {
  return shape.calculation_buffer_config == CalculationBufferConfig::TileAsStrideZero;
}

}  // namespace

// This shape is the ram. The result is meant for stream_pack with the same two shapes, since the
// steps and class lists are read from them as they are now.
base::Result<StreamPackOptions, base::Report> MultiShape::project_axes(const MultiShape& stream, bool write_projection,
                                                                       uint64_t projection_unit,
                                                                       bool trim_padding) const {
  StreamPackOptions options;
  uint64_t step = 1;
  const auto entries = shape.entries();
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    // The step is stored before this class's volume is multiplied in, so the innermost class gets
    // 1. Class volumes 4 and 8, outermost first, give the steps 8 and 1.
    options.ram_classes.push_back({entry->axis_class, step});
    uint64_t volume = VL_TRY(class_product(*this, entry->axes, false));
    // Tiles that take no memory must not widen the step of the outer classes; access_infos skips
    // the same axes within a class. Axes 4, Tile 3 and 2 have volume 24, divided by 3 this is 8.
    // The tile sizes are factors of the volume, so the division leaves no remainder.
    if (tiles_as_stride_zero(*this)) volume = base::strict_div(volume, VL_TRY(class_product(*this, entry->axes, true)));
    const std::optional<uint64_t> next = base::checked_mul(step, volume);
    if (!next) return base::unexpected(positions_overflow(*this));
    step = *next;
  }
  // Collected from the inside out, while stream_pack expects the ram classes outermost first.
  std::reverse(options.ram_classes.begin(), options.ram_classes.end());
  options.stream_classes = stream.classes();
  options.projection_unit = projection_unit;
  options.write_projection = write_projection;
  options.stream_tile_as_stride_zero = tiles_as_stride_zero(stream);
  options.ram_tile_as_stride_zero = tiles_as_stride_zero(*this);
  options.trim_padding = trim_padding;
  return options;
}

}  // namespace npu_ir_common
