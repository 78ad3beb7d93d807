#include "npu-ir-common/shape/dram_shape.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/shape/layout_arith.h"

namespace npu_ir_common {

namespace {

base::Report unit_overflow(const DramShape& shape, int64_t unit) {
  return base::Report(fmt::format("the chips of {} lie beyond the signed range {} elements apart", shape, unit));
}

// The chip grid with dense strides times `unit`.
base::Result<std::vector<StridedAxis>, base::Report> grid_axes(const DramShape& shape, int64_t unit) {
  std::vector<StridedAxis> axes = VL_TRY(shape.inter_chip_axes.to_strided_shape()).axes;
  for (StridedAxis& axis : axes) {
    const std::optional<int64_t> stride = base::checked_mul(axis.stride, unit);
    if (!stride) return base::unexpected(unit_overflow(shape, unit));
    axis.stride = *stride;
  }
  return axes;
}

}  // namespace

std::vector<TaggedAxis> DramShape::all_axes() const {
  std::vector<TaggedAxis> axes = inter_chip_axes.inner;
  for (const StridedAxis& axis : intra_chip_axes.axes) axes.push_back(TaggedAxis{axis.tag, axis.size});
  return axes;
}

std::vector<uint64_t> DramShape::axis_sizes() const {
  std::vector<uint64_t> sizes;
  for (const TaggedAxis& axis : all_axes()) sizes.push_back(axis.size);
  return sizes;
}

base::Result<uint64_t, base::Report> DramShape::intra_chip_volume() const {
  return layout_volume(intra_chip_axes.axes, intra_chip_axes.offset);
}

base::Result<std::vector<StridedAxis>, base::Report> DramShape::inter_chip_strided_axes() const {
  const uint64_t volume = VL_TRY(intra_chip_volume());
  const std::optional<int64_t> unit = base::checked_cast<int64_t>(volume);
  if (!unit) {
    return base::unexpected(
        base::Report(fmt::format("a chip block of {} spans {} elements, beyond the signed range", *this, volume)));
  }
  return grid_axes(*this, *unit);
}

base::Result<OriginalShape, base::Report> DramShape::original_shape() const {
  OriginalShape layout{VL_TRY(inter_chip_strided_axes()), intra_chip_axes.offset};
  layout.axes.insert(layout.axes.end(), intra_chip_axes.axes.begin(), intra_chip_axes.axes.end());
  return layout;
}

base::Result<OriginalShape, base::Report> DramShape::original_shape_with_unit(int64_t unit) const {
  OriginalShape layout{VL_TRY(grid_axes(*this, unit)), intra_chip_axes.offset};
  layout.axes.insert(layout.axes.end(), intra_chip_axes.axes.begin(), intra_chip_axes.axes.end());
  return layout;
}

base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> DramShape::to_shape_with_stride() const {
  return StridedShape::from_signed(VL_TRY(original_shape())).to_shape_with_stride();
}

base::Result<OriginalShape, base::Report> DramShape::to_original_shape() const {
  const std::vector<TaggedAxis>& grid = inter_chip_axes.inner;
  std::optional<uint64_t> chips = uint64_t{1};
  for (const TaggedAxis& axis : grid) chips = chips ? base::checked_mul(*chips, axis.size) : std::nullopt;
  const bool all_dummy =
      std::all_of(grid.begin(), grid.end(), [](const TaggedAxis& axis) { return axis.tag.is_dummy(); });
  VL_ENSURE(chips == uint64_t{1} || all_dummy,
            "self.inter_chip_axes.volume() == 1 ||\nself.inter_chip_axes.iter().all(|x| x.tag.is_dummy())");
  return intra_chip_axes.to_signed();
}

DramShape DramShape::from_original_shape(const OriginalShape& original) {
  const uint32_t chips = npu_config::global_config().num_chips;
  return DramShape{TaggedShape{{TaggedAxis{DummyTag{}, chips}}}, StridedShape{original.axes, original.base}};
}

fmt::appender format_display(fmt::appender out, const DramShape& shape) { return fmt::format_to(out, "{:?}", shape); }

}  // namespace npu_ir_common
