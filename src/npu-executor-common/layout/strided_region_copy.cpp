#include "npu-executor-common/layout/strided_region_copy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/arith.h"
#include "base/event.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/copy_commands.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::ShapeWithStride;
using npu_ir_common::StridedShape;
using npu_ir_common::TensorLike;
using Report = base::Report;

constexpr const char* kParallelCopyTarget = "npu_executor_common::operator::calculate::morvanth_command::parallel_copy";

uint64_t element_count(const ShapeWithStride& layout) {
  uint64_t count = 1;
  for (const uint64_t size : layout.shape) count = base::saturating_mul(count, size);
  return count;
}

// The region as a strided shape; it must lie in `units` storage units.
base::Result<StridedShape, Report> region_in(const ShapeWithStride& layout, uint64_t offset, uint64_t units,
                                             uint64_t bytes) {
  if (layout.shape.size() != layout.stride.size()) {
    return base::unexpected(
        Report(fmt::format("a region of {} sizes and {} strides", layout.shape.size(), layout.stride.size())));
  }
  std::optional<uint64_t> highest = offset;
  StridedShape region;
  region.offset = static_cast<int64_t>(offset);
  for (std::size_t k = 0; k < layout.shape.size(); ++k) {
    const uint64_t size = layout.shape[k];
    const uint64_t stride = layout.stride[k];
    if (size == 0) return StridedShape{};  // no element: nothing to reach
    const std::optional<uint64_t> extent = base::checked_mul(size - 1, stride);
    highest = highest && extent ? base::checked_add(*highest, *extent) : std::nullopt;
    region.axes.push_back({npu_ir_common::NoneTag{}, size, static_cast<int64_t>(stride)});
  }
  if (!highest || *highest >= units || offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      *highest > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::unexpected(
        Report(fmt::format("shape range({}) exceeds the buffer({})",
                           highest ? fmt::format("{}", *highest + 1) : std::string("overflow"), bytes)));
  }
  return region;
}

TensorLike over(const npu_ir_common::ElementType& type, IrBuffer buffer) {
  TensorLike tensor(npu_ir_common::Shape(), type);
  tensor.buffer = std::move(buffer);
  return tensor;
}

}  // namespace

base::Result<void, Report> copy_strided_region(const npu_ir_common::ElementType& element_type, const IrBuffer& source,
                                               RegionOf source_region, IrBuffer& destination,
                                               RegionOf destination_region) {
  const ElementKind kind = element_type.kind();
  if (kind == ElementKind::RawInt5 || kind == ElementKind::RawInt9) {
    return base::unexpected(Report(fmt::format("a strided region copy has no storage unit for {}", element_type)));
  }
  const bool packed = npu_ir_common::is_packed_int4(kind);
  const uint64_t unit_bytes = packed ? 1 : element_type.size_in_bytes();
  const auto units_in = [&](const IrBuffer& buffer) { return packed ? 2 * buffer.len() : buffer.len() / unit_bytes; };
  StridedShape from = VL_TRY(region_in(source_region.layout, source_region.offset, units_in(source), source.len()));
  StridedShape to =
      VL_TRY(region_in(destination_region.layout, destination_region.offset, units_in(destination), destination.len()));
  const uint64_t count = element_count(source_region.layout);
  if (count != element_count(destination_region.layout)) {
    return base::unexpected(Report(fmt::format("the regions of a strided copy hold {} and {} elements", count,
                                               element_count(destination_region.layout))));
  }
  if (count == 0) return {};
  TensorLike target = over(element_type, std::move(destination));
  const base::Result<void, Report> copied =
      npu_ir_common::copy_region_to(over(element_type, source), std::move(from), target, std::move(to));
  destination = std::move(target.buffer);
  return copied;
}

base::Result<void, Report> copy_parallel_copy_range(const npu_ir::CommandParallelCopy& command,
                                                    const npu_ir::CommandParallelCopyInner& range,
                                                    const IrBuffer& source, ParallelCopySide source_side,
                                                    IrBuffer& destination, ParallelCopySide destination_side) {
  ShapeWithStride source_layout = VL_TRY(source_side.shape.to_shape_with_stride()).first;
  ShapeWithStride destination_layout = VL_TRY(destination_side.shape.to_shape_with_stride()).first;
  const uint64_t a = command.partitioning_axis.value;
  const uint64_t b = command.in_slice_axis.value;
  for (const ShapeWithStride* layout : {&source_layout, &destination_layout}) {
    if (a >= layout->shape.size() || b >= layout->shape.size() || layout->stride.size() != layout->shape.size()) {
      return base::unexpected(Report(
          fmt::format("a parallel copy along axes {} and {} of a layout of {} axes", a, b, layout->shape.size())));
    }
  }
  const auto cut = [&](ShapeWithStride& layout, const npu_ir_common::BufferShape& shape) {
    layout.shape[a] = range.partitioning_range.size;
    layout.shape[b] = range.in_slice_range.size;
    const std::size_t leading = shape.chip_shape.inner.size() + shape.cluster_shape.inner.size();
    for (std::size_t k = 0; k < leading && k < layout.shape.size(); ++k) layout.shape[k] = 1;
  };
  cut(source_layout, source_side.shape);
  cut(destination_layout, destination_side.shape);
  const auto start = [&](const ShapeWithStride& layout, uint64_t base, uint64_t on_a,
                         uint64_t on_b) -> base::Result<uint64_t, Report> {
    const std::optional<uint64_t> along_a = base::checked_mul(layout.stride[a], on_a);
    const std::optional<uint64_t> along_b = base::checked_mul(layout.stride[b], on_b);
    const std::optional<uint64_t> partial = along_a ? base::checked_add(base, *along_a) : std::nullopt;
    const std::optional<uint64_t> total = partial && along_b ? base::checked_add(*partial, *along_b) : std::nullopt;
    if (!total) return base::unexpected(Report("the offset of a parallel copy leaves 64 bits"));
    return *total;
  };
  const uint64_t source_offset =
      VL_TRY(start(source_layout, source_side.cluster_offset, range.partitioning_range.source_offset,
                   range.in_slice_range.source_offset));
  const uint64_t destination_offset =
      VL_TRY(start(destination_layout, destination_side.cluster_offset, range.partitioning_range.destination_offset,
                   range.in_slice_range.destination_offset));
  VL_TRACE(kParallelCopyTarget,
           "src ShapeWithStride {{ shape: {}, stride: {} }} dst ShapeWithStride {{ shape: {}, "
           "stride: {} }}",
           source_layout.shape, source_layout.stride, destination_layout.shape, destination_layout.stride);
  return copy_strided_region(command.element_type, source, {source_layout, source_offset}, destination,
                             {destination_layout, destination_offset});
}

namespace {

base::Result<std::vector<uint64_t>, Report> cluster_offsets(const npu_ir_common::BufferShape& shape, const char* side) {
  const npu_ir_common::StridedAxes clusters = VL_TRY(shape.chip_cluster_strided_axes());
  auto [walk, base_offset] = clusters.offsets();
  std::vector<uint64_t> offsets;
  while (const std::optional<ptrdiff_t> offset = walk->next()) {
    offsets.push_back(static_cast<uint64_t>(*offset + base_offset));
  }
  const uint64_t expected = npu_config::global_config().num_clusters_per_execution();
  if (offsets.size() != expected) {
    return base::unexpected(
        Report(fmt::format("{}_cluster_offsets.len() ({}) != global_config().num_clusters_per_execution() ({})", side,
                           offsets.size(), expected)));
  }
  return offsets;
}

}  // namespace

base::Result<void, Report> calculate_parallel_copy(const npu_ir::CommandParallelCopy& command, const IrBuffer& input,
                                                   IrBuffer& output, uint64_t cluster) {
  const std::vector<uint64_t> input_offsets = VL_TRY(cluster_offsets(command.input_shape, "input"));
  const std::vector<uint64_t> output_offsets = VL_TRY(cluster_offsets(command.output_shape, "output"));
  if (cluster >= input_offsets.size()) {
    return base::unexpected(
        Report(fmt::format("cluster {} of a parallel copy over {}", cluster, input_offsets.size())));
  }
  const ParallelCopySide into_output{command.output_shape, output_offsets[cluster]};
  VL_TRY(copy_parallel_copy_range(command, command.range_from_input, input,
                                  {command.input_shape, input_offsets[cluster]}, output, into_output));
  for (const npu_ir::CommandParallelCopyInner& range : command.ranges_from_output) {
    const IrBuffer snapshot = output;
    VL_TRY(copy_parallel_copy_range(command, range, snapshot, into_output, output, into_output));
  }
  return {};
}

}  // namespace npu_executor_common
