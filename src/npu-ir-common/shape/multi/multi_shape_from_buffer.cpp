// A buffer shape as a multi-part shape.
#include <algorithm>
#include <bit>
#include <utility>

#include <fmt/format.h>

#include "base/arith.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_list_rules.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_ir_common {
namespace {

constexpr uint64_t kLargestPowerOfTwo = uint64_t{1} << 63;

// The axes of a part, each widened to the smallest power of two not below its volume.
base::Result<std::vector<MultiShapeAxis>, base::Report> widened_axes(const TaggedShape& part, AnonymKind origin) {
  std::vector<MultiShapeAxis> axes = multi_shape_axes_with_origin(part.inner, origin, 0);
  for (MultiShapeAxis& axis : axes) {
    const uint64_t volume = axis.volume();
    if (volume > kLargestPowerOfTwo) {
      return base::unexpected(base::Report(fmt::format("the axis {} widened exceeds 64 bits", axis)));
    }
    const uint64_t widened = std::bit_ceil(std::max<uint64_t>(volume, 1));
    axis = MultiShapeAxis::slice_and_stride({std::move(axis)}, nullptr, 1, 0, widened);
  }
  return axes;
}

// The tail axes as one axis padded to a multiple of the alignment (not padded for 0).
base::Result<MultiShapeAxis, base::Report> tail_axis(const TaggedShape& tail, uint64_t alignment) {
  std::optional<uint64_t> width = 1;
  for (const TaggedAxis& axis : tail.inner) width = width ? base::checked_mul(*width, axis.size) : std::nullopt;
  if (width && alignment != 0) {
    const std::optional<uint64_t> padded = base::checked_add(*width, (alignment - *width % alignment) % alignment);
    width = padded;
  }
  if (!width) {
    return base::unexpected(
        base::Report(fmt::format("the tail of {} axes aligned to {} exceeds 64 bits", tail.inner.size(), alignment)));
  }
  return MultiShapeAxis::slice_and_stride(multi_shape_axes_with_origin(tail.inner, AnonymKind::T, 0), nullptr, 1, 0,
                                          *width);
}

}  // namespace

base::Result<MultiShape, base::Report> MultiShape::from_buffer_shape(const BufferShape& buffer, bool unmarked) {
  const npu_config::Config& config = npu_config::global_config();
  std::vector<ClassEntry> entries;
  if (config.num_chips >= 2) {
    entries.push_back({AxisClass::Chip, VL_TRY(widened_axes(buffer.chip_shape, AnonymKind::Chip))});
  }
  if (config.num_clusters >= 2) {
    entries.push_back({AxisClass::Cluster, VL_TRY(widened_axes(buffer.cluster_shape, AnonymKind::Cl))});
  }
  entries.push_back({AxisClass::Partitioning, VL_TRY(widened_axes(buffer.partitioning_shape, AnonymKind::P))});
  std::vector<MultiShapeAxis> in_slice = multi_shape_axes_with_origin(buffer.in_slice_shape.inner, AnonymKind::H, 0);
  in_slice.push_back(VL_TRY(tail_axis(buffer.tail_shape, buffer.tail_shape_alignment)));
  entries.push_back({AxisClass::InSlice, std::move(in_slice)});
  MultiShape shape = unmarked ? from_class_axes(std::move(entries)) : from_class_axes_marked(std::move(entries));
  shape.tail_alignment = buffer.tail_shape_alignment;
  return shape;
}

}  // namespace npu_ir_common
