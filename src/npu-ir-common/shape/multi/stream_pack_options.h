// The options of one stream packing, which lays the axes of a stream shape over a ram shape:
// the classes of each side that take part and the switches of the packing. The options of a
// ram and a stream are built by MultiShape::project_axes.
#pragma once

#include <cstdint>
#include <vector>

#include "base/reflect.h"
#include "npu-ir-common/axis/axis_class.h"

namespace npu_ir_common {

// A ram class with the element stride of one step of its innermost axis.
struct ClassStride {
  AxisClass axis_class = AxisClass::Chip;
  uint64_t stride = 1;
  friend bool operator==(const ClassStride&, const ClassStride&) = default;
};
VL_RECORD(ClassStride, "ClassStride", axis_class, stride)

struct StreamPackOptions {
  std::vector<ClassStride> ram_classes;   // outermost first
  std::vector<AxisClass> stream_classes;  // outermost first
  // Handed unchanged to the mapping of each projected axis (and to its dummy and tile lookups).
  uint64_t projection_unit = 1;
  // The projection writes the ram: it may reach into the ram's padding, must not exceed the
  // ram's volume, and a projected axis that finds no place is an error.
  bool write_projection = false;
  // Each projected axis keeps the class of its stream entry.
  bool keep_class = false;
  // Tile axes of the stream, respectively the ram, are left out of the projection (stride 0).
  bool stream_tile_as_stride_zero = false;
  bool ram_tile_as_stride_zero = false;
  // Projected axes leave out the trailing padding of their entries.
  bool trim_padding = false;
  // Both shapes are refolded class by class before packing.
  bool normalize_first = false;

  friend bool operator==(const StreamPackOptions&, const StreamPackOptions&) = default;
};
VL_RECORD(StreamPackOptions, "StreamPackOptions", ram_classes, stream_classes, projection_unit, write_projection,
          keep_class, stream_tile_as_stride_zero, ram_tile_as_stride_zero, trim_padding, normalize_first)

}  // namespace npu_ir_common
