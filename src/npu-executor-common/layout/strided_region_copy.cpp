#include "npu-executor-common/layout/strided_region_copy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/arith.h"
#include "base/debug.h"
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

// How a region's buffer is viewed: units of `width` bytes over a window of `window` bytes (a
// packed 4-bit buffer as its unpacked values, one a byte, over twice its length).
struct ViewOf {
  uint64_t width = 1;
  uint64_t window = 0;
  bool unpacked_source = false;
};

// Beyond every window: spans are counted up to it.
constexpr unsigned __int128 kBeyondWindows = static_cast<unsigned __int128>(1) << 64;

// The region as a strided shape. It must lie in the view: (offset + span) * width bytes at most
// the window, the span 0 for a region without elements, else 1 + sum((size - 1) * stride), as
// the typed buffer views count it, with their message ("shape range exceeds the buffer" for
// the unpacked values of a source).
base::Result<StridedShape, Report> region_in(const ShapeWithStride& layout, uint64_t offset, ViewOf view) {
  if (layout.shape.size() != layout.stride.size()) {
    return base::unexpected(
        Report(fmt::format("a region of {} sizes and {} strides", layout.shape.size(), layout.stride.size())));
  }
  StridedShape region;
  unsigned __int128 span = 1;
  bool empty = false;
  for (std::size_t k = 0; k < layout.shape.size(); ++k) {
    const uint64_t size = layout.shape[k];
    const uint64_t stride = layout.stride[k];
    if (size == 0) empty = true;
    if (size > 1) span = std::min(span + static_cast<unsigned __int128>(size - 1) * stride, kBeyondWindows);
    region.axes.push_back({npu_ir_common::NoneTag{}, size, static_cast<int64_t>(stride)});
  }
  if (empty) span = 0;
  const unsigned __int128 reached = (offset + span) * view.width;
  if (reached > view.window) {
    if (view.unpacked_source) return base::unexpected(Report("shape range exceeds the buffer"));
    const std::string bytes =
        offset + span >= kBeyondWindows ? std::string("more than 9223372036854775807") : fmt::format("{}", reached);
    return base::unexpected(
        Report(fmt::format("shape range({}) exceeds the buffer({}):\n{:?}", bytes, view.window, base::dbg(layout))));
  }
  if (empty) return StridedShape{};  // no element to reach
  region.offset = static_cast<int64_t>(offset);
  return region;
}

// One plane of the last two axes: rows by rows where both sides run contiguously, else in
// square tiles, so that neither side walks memory by a large stride for long.
template <class U>
void copy_plane(const U* from, U* to, std::array<uint64_t, 2> sizes, std::array<uint64_t, 2> from_strides,
                std::array<uint64_t, 2> to_strides) {
  const auto [rows, columns] = sizes;
  if (from_strides[1] == 1 && to_strides[1] == 1) {
    for (uint64_t r = 0; r < rows; ++r) std::copy_n(from + r * from_strides[0], columns, to + r * to_strides[0]);
    return;
  }
  constexpr uint64_t kTile = 32;
  for (uint64_t r0 = 0; r0 < rows; r0 += kTile) {
    const uint64_t r1 = std::min(rows, r0 + kTile);
    for (uint64_t c0 = 0; c0 < columns; c0 += kTile) {
      const uint64_t c1 = std::min(columns, c0 + kTile);
      for (uint64_t r = r0; r < r1; ++r) {
        const U* row_from = from + r * from_strides[0];
        U* row_to = to + r * to_strides[0];
        for (uint64_t c = c0; c < c1; ++c) row_to[c * to_strides[1]] = row_from[c * from_strides[1]];
      }
    }
  }
}

struct SameSizes {
  const std::vector<uint64_t>& sizes;
  const std::vector<uint64_t>& from_strides;
  const std::vector<uint64_t>& to_strides;
};

// Regions of equal sizes, each inside its buffer: the axes outside the last two walked like an
// odometer, each plane copied by copy_plane.
template <class U>
void copy_same_sizes(const IrBuffer& source, uint64_t from_offset, IrBuffer& destination, uint64_t to_offset,
                     SameSizes layout) {
  const std::span<const U> from = source.as_typed_slice<U>();
  const std::span<U> to = destination.as_typed_mut_slice<U>();
  // The plane: the last two axes; one axis is a plane of one row, no axis one of one element.
  const std::size_t rank = layout.sizes.size();
  const std::size_t outer = rank >= 2 ? rank - 2 : 0;
  std::array<uint64_t, 2> sizes{1, 1};
  std::array<uint64_t, 2> from_strides{0, 0};
  std::array<uint64_t, 2> to_strides{0, 0};
  for (std::size_t k = outer; k < rank; ++k) {
    const std::size_t at = 2 - (rank - k);
    sizes[at] = layout.sizes[k];
    from_strides[at] = layout.from_strides[k];
    to_strides[at] = layout.to_strides[k];
  }
  std::vector<uint64_t> index(outer, 0);
  for (;;) {
    uint64_t f = from_offset;
    uint64_t t = to_offset;
    for (std::size_t k = 0; k < outer; ++k) {
      f += index[k] * layout.from_strides[k];
      t += index[k] * layout.to_strides[k];
    }
    copy_plane(from.data() + f, to.data() + t, sizes, from_strides, to_strides);
    std::size_t k = outer;
    while (k > 0 && ++index[k - 1] == layout.sizes[k - 1]) index[--k] = 0;
    if (k == 0) return;
  }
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
  const auto view_of = [&](const IrBuffer& buffer, bool is_source) {
    return ViewOf{unit_bytes, packed ? 2 * buffer.len() : buffer.len(), packed && is_source};
  };
  StridedShape from = VL_TRY(region_in(source_region.layout, source_region.offset, view_of(source, true)));
  StridedShape to =
      VL_TRY(region_in(destination_region.layout, destination_region.offset, view_of(destination, false)));
  const uint64_t count = element_count(source_region.layout);
  if (count != element_count(destination_region.layout)) {
    return base::unexpected(Report(fmt::format("the regions of a strided copy hold {} and {} elements", count,
                                               element_count(destination_region.layout))));
  }
  if (count == 0) return {};
  if (!packed && source_region.layout.shape == destination_region.layout.shape) {
    const SameSizes layout{source_region.layout.shape, source_region.layout.stride, destination_region.layout.stride};
    // A second hold on the source: should it share the destination's memory, the destination
    // writes to its own copy.
    const IrBuffer held = source;
    switch (unit_bytes) {
      case 1:
        copy_same_sizes<uint8_t>(held, source_region.offset, destination, destination_region.offset, layout);
        break;
      case 2:
        copy_same_sizes<uint16_t>(held, source_region.offset, destination, destination_region.offset, layout);
        break;
      case 4:
        copy_same_sizes<uint32_t>(held, source_region.offset, destination, destination_region.offset, layout);
        break;
      default: copy_same_sizes<uint64_t>(held, source_region.offset, destination, destination_region.offset, layout);
    }
    return {};
  }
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

base::Result<std::vector<uint64_t>, Report> block_offsets(const npu_ir_common::BufferShape& shape) {
  const npu_ir_common::StridedAxes clusters = VL_TRY(shape.chip_cluster_strided_axes());
  auto [walk, base_offset] = clusters.offsets();
  std::vector<uint64_t> offsets;
  while (const std::optional<ptrdiff_t> offset = walk->next()) {
    offsets.push_back(static_cast<uint64_t>(*offset + base_offset));
  }
  return offsets;
}

namespace {

base::Result<std::vector<uint64_t>, Report> cluster_offsets(const npu_ir_common::BufferShape& shape, const char* side) {
  const std::vector<uint64_t> offsets = VL_TRY(block_offsets(shape));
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
