// The options of projecting one multi-part shape onto another.
#include "npu-ir-common/shape/multi/stream_pack_options.h"

#include <algorithm>
#include <variant>

#include "base/arith.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {
namespace {

uint64_t class_volume(std::span<const MultiShapeAxis> axes) {
  uint64_t volume = 1;
  for (const MultiShapeAxis& axis : axes) volume = base::strict_mul(volume, axis.volume());
  return volume;
}

// The sizes of the plain Tile axes multiplied (symbolic tiles do not count).
uint64_t tile_volume(std::span<const MultiShapeAxis> axes) {
  uint64_t volume = 1;
  for (const MultiShapeAxis& axis : axes) {
    const auto* plain = std::get_if<PlainAxis>(&axis);
    if (plain != nullptr && plain->kind.is_tile()) volume = base::strict_mul(volume, plain->axis.size);
  }
  return volume;
}

bool tiles_as_stride_zero(const MultiShape& shape) {
  return shape.calculation_buffer_config == CalculationBufferConfig::TileAsStrideZero;
}

}  // namespace

StreamPackOptions MultiShape::project_axes(const MultiShape& stream, bool write_projection, uint64_t projection_unit,
                                           bool trim_padding) const {
  StreamPackOptions options;
  uint64_t step = 1;
  const auto entries = shape.entries();
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    options.ram_classes.push_back({entry->axis_class, step});
    uint64_t volume = class_volume(entry->axes);
    if (tiles_as_stride_zero(*this)) volume = base::strict_div(volume, npu_ir_common::tile_volume(entry->axes));
    step = base::strict_mul(step, volume);
  }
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
