// The packed axes a fetch network's broadcast kind works on: the partitioning groups DIM2,
// DIM1 and DIM0, the in-slice head and chunks, and tiles grouping some of them. Each stands for
// the axis of a shape that carries its label, sought in the Partitioning class, then in
// InSlice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag_label.h"

namespace npu_ir_common {
struct MultiShape;
struct MultiShapeAxis;
}  // namespace npu_ir_common

namespace npu_ir {

struct PackedAxis {
  enum class Kind : uint8_t { DIM2, DIM1, DIM0, InSliceHead, InSliceDIM1Chunk, InSliceDIM0Chunk, Tiled };

  PackedAxis() = default;
  PackedAxis(Kind packed_kind) : kind(packed_kind) {}  // NOLINT: a kind without a payload is its axis

  Kind kind = Kind::DIM0;
  // Tiled only: the grouped axes and the label of the tile axis they become (none: a pack).
  std::vector<PackedAxis> tiled;
  std::optional<npu_ir_common::AxisTagLabel> tile_label;

  static PackedAxis tiled_of(std::vector<PackedAxis> axes, std::optional<npu_ir_common::AxisTagLabel> label);

  // The pack label: the kind's name.
  std::string_view label() const;
  // A copy of the axis carrying the label: "Cannot find packed_axes: " and the debug form
  // when neither class holds one.
  base::Result<npu_ir_common::MultiShapeAxis, base::Report> find_axis(const npu_ir_common::MultiShape& shape) const;
  // The volume of that axis.
  base::Result<uint64_t, base::Report> size_in(const npu_ir_common::MultiShape& shape) const;
  // The axis that stands for this one in a broadcasted shape: the found axis; for Tiled a pack
  // of the listed axes, or with a label one Tile axis of the label (stride 1) over their
  // combined volume.
  base::Result<npu_ir_common::MultiShapeAxis, base::Report> to_axis(const npu_ir_common::MultiShape& shape) const;

  friend bool operator==(const PackedAxis&, const PackedAxis&) = default;
  // The kind's name; Tiled adds "(" the list ", " the optional label ")".
  std::string debug_form() const;
};

}  // namespace npu_ir
