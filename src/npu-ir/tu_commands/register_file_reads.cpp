#include "npu-ir/tu_commands/register_file_reads.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/element_widths.h"
#include "npu-ir/tu_commands/operation_unit.h"
#include "npu-ir/tu_commands/vector_register_file_unit.h"

namespace npu_ir {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::StridedAxis;

base::Report read_fault(std::string message) { return base::Report(std::move(message)); }

npu_ir_common::AxisTag read_label(std::string_view text) { return npu_ir_common::AxisTag::new_label(text); }

// The source's outer parts; the axes before `start` (then `extra` in-slice axes) as the
// in-slice part, the others as the tail, aligned to `width`.
base::Result<npu_ir_common::BufferShape, base::Report> split_read_shape(
    const npu_ir_common::BufferShape& source, std::span<const StridedAxis> axes, std::size_t start,
    std::span<const npu_ir_common::TaggedAxis> extra, uint64_t width) {
  npu_ir_common::BufferShape shape;
  shape.chip_shape = source.chip_shape;
  shape.cluster_shape = source.cluster_shape;
  shape.partitioning_shape = source.partitioning_shape;
  for (std::size_t k = 0; k < start; ++k) shape.in_slice_shape.inner.push_back({axes[k].tag, axes[k].size});
  shape.in_slice_shape.inner.insert(shape.in_slice_shape.inner.end(), extra.begin(), extra.end());
  for (std::size_t k = start; k < axes.size(); ++k) shape.tail_shape.inner.push_back({axes[k].tag, axes[k].size});
  shape.tail_shape_alignment = width;
  VL_TRY(shape.validate_against_global_config());
  return shape;
}

bool halves_the_lanes(IndexerModule module) {
  switch (module) {
    case IndexerModule::FpFma:
    case IndexerModule::FpFpu:
    case IndexerModule::FpExp:
    case IndexerModule::FpMul0:
    case IndexerModule::FpMul1: return true;
    default: return false;
  }
}

// The byte offsets, in row-major order, of the axes' elements of `bytes` bytes each.
base::Result<std::vector<int64_t>, base::Report> byte_offsets(std::span<const StridedAxis> axes, uint64_t bytes) {
  std::vector<StridedAxis> expanded(axes.begin(), axes.end());
  for (StridedAxis& axis : expanded) {
    const std::optional<int64_t> stride = base::checked_mul(axis.stride, static_cast<int64_t>(bytes));
    if (!stride) return base::unexpected(read_fault("a register-file stride in bytes passes 64 bits"));
    axis.stride = *stride;
  }
  expanded.push_back({npu_ir_common::AxisTag{}, bytes, 1});
  uint64_t count = 1;
  for (const StridedAxis& axis : expanded) {
    const std::optional<uint64_t> product = base::checked_mul(count, axis.size);
    if (!product) return base::unexpected(read_fault("a register-file read of more bytes than 64 bits count"));
    count = *product;
  }
  std::vector<int64_t> offsets;
  offsets.reserve(count);
  if (count == 0) return offsets;
  std::vector<uint64_t> index(expanded.size(), 0);
  int64_t offset = 0;
  while (true) {
    offsets.push_back(offset);
    std::size_t k = expanded.size();
    while (k > 0) {
      --k;
      if (++index[k] < expanded[k].size) {
        offset += expanded[k].stride;
        break;
      }
      offset -= expanded[k].stride * static_cast<int64_t>(index[k] - 1);
      index[k] = 0;
      if (k == 0) return offsets;
    }
  }
}

// The longest run of 8, 4 or 2 (else 1) offsets in which both sides step by one byte, the
// offsets grouped by it from the first: elements of that many bytes move as one.
uint64_t contiguous_run(std::span<const int64_t> sources, std::span<const int64_t> destinations) {
  for (const uint64_t run : {uint64_t{8}, uint64_t{4}, uint64_t{2}}) {
    if (sources.size() % run != 0) continue;
    bool whole = true;
    for (std::size_t k = 0; whole && k < sources.size(); ++k) {
      const auto step = static_cast<int64_t>(k % run);
      whole = sources[k] == sources[k - k % run] + step && destinations[k] == destinations[k - k % run] + step;
    }
    if (whole) return run;
  }
  return 1;
}

// Every slice's runs of `Run` bytes copied, the offsets already checked.
template <std::size_t Run>
void copy_runs(std::span<const std::byte> input, std::span<std::byte> output, std::span<const int64_t> sources,
               std::span<const int64_t> destinations, uint64_t slices) {
  const uint64_t input_chunk = input.size() / slices;
  const uint64_t output_chunk = output.size() / slices;
  for (uint64_t slice = 0; slice < slices; ++slice) {
    const std::byte* from = input.data() + slice * input_chunk;
    std::byte* to = output.data() + slice * output_chunk;
    for (std::size_t k = 0; k < sources.size(); k += Run) std::memcpy(to + destinations[k], from + sources[k], Run);
  }
}

}  // namespace

base::Result<std::size_t, base::Report> read_tail_start(std::span<const StridedAxis> axes, uint64_t width) {
  if (width == 0) return base::unexpected(read_fault("a register-file read of width 0 has no tail"));
  // The product modulo the width decides; it cannot pass 64 bits.
  uint64_t product = 1;
  for (std::size_t walked = 0;; ++walked) {
    if (product % width == 0) return axes.size() - walked;
    if (walked == axes.size()) break;
    const unsigned __int128 next =
        static_cast<unsigned __int128>(product) * axes[axes.size() - 1 - walked].size % width;
    product = static_cast<uint64_t>(next);
  }
  return base::unexpected(read_fault("invalid output tail shape"));
}

base::Result<uint64_t, base::Report> mac_rows(const TensorRegisterFileSequencer& sequencer) {
  uint64_t rows = 1;
  for (const npu_ir_common::TaggedAxis& axis : sequencer.mac_rows_axes) {
    const std::optional<uint64_t> product = base::checked_mul(rows, axis.size);
    if (!product) return base::unexpected(read_fault("the mac rows axes hold more rows than 64 bits count"));
    rows = *product;
  }
  return rows;
}

base::Result<ElementType, base::Report> register_element_type(const TensorRegisterFileSequencer& sequencer) {
  const ElementKind kind = sequencer.sequencer.element_type.kind();
  switch (kind) {
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2: return ElementType(kind);
    case ElementKind::RawInt4:
    case ElementKind::Int4:
      if (sequencer.int4_to_int8) return ElementType(ElementKind::RawInt8);
      return ElementType::int4_with_zero_point_and_scale(0, 1.0);
    case ElementKind::DoubleInt4:
      if (sequencer.int4_to_int8) return ElementType(ElementKind::RawInt8);
      return ElementType::double_int4_with_zero_point_and_scale(0, 1.0);
    case ElementKind::RawInt8:
    case ElementKind::Int8: return ElementType(ElementKind::RawInt8);
    case ElementKind::RawInt9: return ElementType(ElementKind::RawInt9);
    default:
      return base::unexpected(read_fault(fmt::format("the tensor register file reads no {} data",
                                                     base::debug_string(sequencer.sequencer.element_type))));
  }
}

npu_ir_common::StridedAxes read_projection(const TensorRegisterFileSequencer& sequencer) {
  npu_ir_common::StridedAxes projection = sequencer.sequencer.projection;
  if (!sequencer.int4_to_int8 || sequencer.sequencer.element_type.kind() != ElementKind::DoubleInt4) return projection;
  for (StridedAxis& axis : projection.axes) axis.stride *= 2;
  projection.base *= 2;
  projection.axes.push_back({read_label("type"), 2, 1});
  return projection;
}

base::Result<std::size_t, base::Report> tail_start(const TensorRegisterFileSequencer& sequencer) {
  const ElementType element_type = VL_TRY(register_element_type(sequencer));
  const uint64_t width = VL_TRY(mac_width(element_type));
  return read_tail_start(read_projection(sequencer).axes, width);
}

base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const TensorRegisterFileSequencer& sequencer) {
  const ElementType element_type = VL_TRY(register_element_type(sequencer));
  const uint64_t width = VL_TRY(mac_width(element_type));
  const npu_ir_common::StridedAxes projection = read_projection(sequencer);
  const std::size_t start = VL_TRY(read_tail_start(projection.axes, width));
  const uint64_t rows = VL_TRY(mac_rows(sequencer));
  const std::span<const npu_ir_common::TaggedAxis> extra =
      rows > 1 ? std::span<const npu_ir_common::TaggedAxis>(sequencer.mac_rows_axes)
               : std::span<const npu_ir_common::TaggedAxis>();
  return split_read_shape(sequencer.sequencer.source_shape, projection.axes, start, extra, width);
}

base::Result<uint16_t, base::Report> base_address(const VectorRegisterFileIndexer& indexer) {
  constexpr int64_t kLimit = std::numeric_limits<uint16_t>::max();
  const int64_t base = indexer.sequencer.projection.base;
  const uint64_t size = indexer.sequencer.element_type.size_in_bytes();
  if (base < 0 || base > kLimit || size > static_cast<uint64_t>(kLimit) ||
      static_cast<uint64_t>(base) * size > static_cast<uint64_t>(kLimit)) {
    return base::unexpected(read_fault(
        fmt::format("the vector register-file address of base {} in {}-byte elements passes 16 bits", base, size)));
  }
  return static_cast<uint16_t>(static_cast<uint64_t>(base) * size);
}

npu_ir_common::StridedAxes read_part(const VectorRegisterFileIndexer& indexer) {
  npu_ir_common::StridedAxes part{indexer.sequencer.projection.axes, 0};
  std::vector<StridedAxis>& axes = part.axes;
  for (std::size_t i = 0; i < indexer.tile_axis_size.size(); ++i) {
    const TileAxisSize& tile = indexer.tile_axis_size[i];
    const uint64_t anchor = tile.index + i;
    const auto at = anchor < axes.size() ? axes.begin() + static_cast<std::ptrdiff_t>(anchor) : axes.end();
    axes.insert(at, StridedAxis{read_label("tile_axis"), tile.size, 0});
  }
  if (indexer.read_mode == ReadMode::BroadcastRead) {
    const uint64_t lanes = npu_config::global_config().ve_max_access_width;
    axes.push_back({read_label("broadcast_read"), halves_the_lanes(indexer.indexer_module) ? lanes / 2 : lanes, 0});
  }
  return part;
}

base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const VectorRegisterFileIndexer& indexer) {
  const uint64_t width = npu_config::global_config().ve_max_access_width;
  const npu_ir_common::StridedAxes part = read_part(indexer);
  const std::size_t start = VL_TRY(read_tail_start(part.axes, width));
  return split_read_shape(indexer.sequencer.source_shape, part.axes, start, {}, width);
}

base::Result<void, base::Report> gather_slice_bytes(std::span<const std::byte> input, std::span<std::byte> output,
                                                    std::span<const int64_t> sources,
                                                    std::span<const int64_t> destinations, uint64_t slices) {
  if (slices == 0 || input.empty() || input.size() % slices != 0 || output.size() % slices != 0) {
    return base::unexpected(read_fault(fmt::format(
        "a register file of {} bytes read into {} bytes is no non-empty whole number of bytes per each of {} slices",
        input.size(), output.size(), slices)));
  }
  if (sources.size() != destinations.size()) {
    return base::unexpected(read_fault(
        fmt::format("{} source offsets pair with {} destination offsets", sources.size(), destinations.size())));
  }
  const uint64_t input_chunk = input.size() / slices;
  const uint64_t output_chunk = output.size() / slices;
  const auto past_chunk = [](std::span<const int64_t> offsets, uint64_t chunk) -> base::Result<void, base::Report> {
    if (offsets.empty()) return {};
    const auto [low, high] = std::minmax_element(offsets.begin(), offsets.end());
    if (*low < 0) return base::unexpected(read_fault("out of range integral type conversion attempted"));
    if (static_cast<uint64_t>(*high) >= chunk) {
      return base::unexpected(read_fault(fmt::format("byte offset {} lies past a slice's {} bytes", *high, chunk)));
    }
    return {};
  };
  VL_TRY(past_chunk(sources, input_chunk));
  VL_TRY(past_chunk(destinations, output_chunk));
  std::memset(output.data(), 0, output.size());
  switch (contiguous_run(sources, destinations)) {
    case 8: copy_runs<8>(input, output, sources, destinations, slices); break;
    case 4: copy_runs<4>(input, output, sources, destinations, slices); break;
    case 2: copy_runs<2>(input, output, sources, destinations, slices); break;
    default: copy_runs<1>(input, output, sources, destinations, slices); break;
  }
  return {};
}

base::Result<npu_ir_common::TensorLike, base::Report> read(const VectorRegisterFileIndexer& indexer,
                                                           const npu_ir_common::IrBuffer& register_file) {
  const ElementType& type = indexer.sequencer.element_type;
  const npu_ir_common::BufferShape shape = VL_TRY(output_shape(indexer));
  if (type.size_in_bits() % 8 != 0) {
    return base::unexpected(
        read_fault(fmt::format("the vector register file reads no {} data byte by byte", base::debug_string(type))));
  }
  const uint64_t element_bytes = type.size_in_bytes();
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t slices = uint64_t{config.num_slices} * config.num_clusters * config.num_chips;
  const std::vector<int64_t> sources = VL_TRY(byte_offsets(read_part(indexer).axes, element_bytes));
  const npu_ir_common::StridedAxes output_layout = VL_TRY(shape.in_slice_strides());
  const std::vector<int64_t> destinations = VL_TRY(byte_offsets(output_layout.axes, element_bytes));
  npu_ir_common::IrBuffer output = npu_ir_common::IrBuffer::allocate(VL_TRY(shape.size_in_bytes(type)));
  VL_TRY(gather_slice_bytes(std::as_bytes(register_file.as_slice()), std::as_writable_bytes(output.as_mut_slice()),
                            sources, destinations, slices));
  return npu_ir_common::TensorLike::with_buffer(npu_ir_common::Shape(shape), type, std::move(output));
}

}  // namespace npu_ir
