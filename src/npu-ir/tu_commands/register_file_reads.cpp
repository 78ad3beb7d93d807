/*
 * Works out what a register-file read delivers and, for the vector register file, carries the read
 * out. Both kinds of read take the same path to a shape: the strided axes are built first,
 * read_tail_start finds where the tail begins, and split_read_shape divides the axes there. A
 * vector read then expands the source axes and the output layout into two parallel lists of byte
 * offsets. The gather checks these lists, packs them into a table of runs once and applies that
 * table to each slice. Failures travel back as reports, and the gather checks its input before it
 * writes a byte.
 */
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
#include "npu-ir/tu_commands/configured_buffer_shape.h"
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

// The configured chips and clusters and the source's partitioning; the axes before `start`
// (then `extra` in-slice axes) as the in-slice part, the others as the tail, aligned to `width`.
base::Result<npu_ir_common::BufferShape, base::Report> split_read_shape(
    const npu_ir_common::BufferShape& source, std::span<const StridedAxis> axes, std::size_t start,
    std::span<const npu_ir_common::TaggedAxis> extra, uint64_t width) {
  npu_ir_common::TaggedShape in_slice;
  npu_ir_common::TaggedShape tail;
  // Only tags and sizes go into the shape; the strides matter for reading alone. With axes of
  // sizes 6, 8, 4, a start of 1 and one extra axis of size 2, the in-slice part is 6, 2 and the
  // tail is 8, 4.
  for (std::size_t k = 0; k < start; ++k) in_slice.inner.push_back({axes[k].tag, axes[k].size});
  in_slice.inner.insert(in_slice.inner.end(), extra.begin(), extra.end());
  for (std::size_t k = start; k < axes.size(); ++k) tail.inner.push_back({axes[k].tag, axes[k].size});
  return configured_buffer_shape(source.partitioning_shape, std::move(in_slice), std::move(tail), width);
}

// These modules get half the broadcast lanes in read_part. A module not listed here falls to the
// default and gets the full width.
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
    // The stride becomes a byte count here, before the byte axis below is added, because that axis
    // already steps in bytes.
    const std::optional<int64_t> stride = base::checked_mul(axis.stride, static_cast<int64_t>(bytes));
    if (!stride) return base::unexpected(read_fault("a register-file stride in bytes passes 64 bits"));
    axis.stride = *stride;
  }
  // An innermost axis over the bytes of one element turns element offsets into byte offsets. One
  // axis of size 2 and stride 3 with 2-byte elements becomes (2, stride 6) and (2, stride 1),
  // which gives 0, 1, 6, 7.
  expanded.push_back({npu_ir_common::AxisTag{}, bytes, 1});
  uint64_t count = 1;
  for (const StridedAxis& axis : expanded) {
    const std::optional<uint64_t> product = base::checked_mul(count, axis.size);
    if (!product) return base::unexpected(read_fault("a register-file read of more bytes than 64 bits count"));
    count = *product;
  }
  std::vector<int64_t> offsets;
  offsets.reserve(count);
  // An axis of size 0 leaves nothing to list. This must return before the loop, which stores an
  // offset before it looks at any size.
  if (count == 0) return offsets;
  std::vector<uint64_t> index(expanded.size(), 0);
  // Kept wide: a sum of strides that each fit can leave 64 bits on the way.
  __int128 offset = 0;
  // Counts like an odometer: the innermost index advances, and a full one goes back to 0 and
  // carries to the next axis outward. The walk ends when the outermost axis is full; the byte axis
  // ensures that there is at least one axis.
  while (true) {
    if (offset < std::numeric_limits<int64_t>::min() || offset > std::numeric_limits<int64_t>::max()) {
      return base::unexpected(read_fault("a register-file byte offset passes 64 bits"));
    }
    offsets.push_back(static_cast<int64_t>(offset));
    std::size_t k = expanded.size();
    while (k > 0) {
      --k;
      if (++index[k] < expanded[k].size) {
        offset += expanded[k].stride;
        break;
      }
      // The index has just reached the size, so size - 1 steps are taken back. In the example
      // above, after offset 1 the byte axis gives back 1, and the outer axis then adds 6.
      offset -= static_cast<__int128>(expanded[k].stride) * (index[k] - 1);
      index[k] = 0;
      if (k == 0) return offsets;
    }
  }
}

// The byte pairs of one slice as a table of runs over which both offsets step by one, kept in
// the order of the pairs (so that a byte written twice keeps its last value), with 32-bit
// offsets. The pairs are usually one short pattern repeated at fixed steps (a row of a read,
// then the next): the table then holds the pattern alone and stays in the nearest cache.
struct ByteRuns {
  // Entry k of these three lists describes one run: where it is read, where it is written and its
  // bytes. Offsets are relative to the start of a slice, so one table serves all slices.
  std::vector<uint32_t> sources;
  std::vector<uint32_t> destinations;
  std::vector<uint32_t> lengths;
  // The one length of every run, or 0 when they differ.
  uint32_t common_length = 0;
  // The table is applied `repeats` times, each time `source_step` and `destination_step`
  // bytes past the time before.
  std::size_t repeats = 0;
  // Signed, since an axis may step backwards. Both steps stay unused when the table is applied
  // once.
  int64_t source_step = 0;
  int64_t destination_step = 0;
  // The runs of the table lie one after the other from the first destination on.
  bool dense = false;
  // Every byte of an output chunk is written exactly once: no clearing is needed.
  bool covers_the_output = false;
};

// The longest pattern looked for, in byte pairs.
constexpr std::size_t kLongestPattern = 1 << 16;

// The difference cannot overflow: gather_slice_bytes has already confined both offsets to a slice
// of less than 4 GiB.
int64_t step_between(int64_t later, int64_t earlier) { return later - earlier; }

// The length of the shortest pattern that, repeated at fixed steps, gives all the pairs: the
// count of pairs when there is none.
std::size_t pattern_length(std::span<const int64_t> sources, std::span<const int64_t> destinations) {
  const std::size_t count = sources.size();
  // Lengths are tried from the shortest, so the first that fits gives the smallest table. Sources
  // 0, 1, 8, 9, 16, 17 with destinations 0 to 5 fail at length 1 (a step of 1, then 7) and fit at
  // length 2, with steps of 8 and 2.
  for (std::size_t length = 1; length <= kLongestPattern && length < count; ++length) {
    // A pattern has to fill the list a whole number of times, as the table is always applied in
    // full.
    if (count % length != 0) continue;
    const int64_t source_step = step_between(sources[length], sources[0]);
    const int64_t destination_step = step_between(destinations[length], destinations[0]);
    bool repeated = true;
    // Comparing each pair with the one a pattern earlier is enough: equal steps all along mean
    // every repetition is the first one shifted.
    for (std::size_t k = length; repeated && k < count; ++k) {
      repeated = step_between(sources[k], sources[k - length]) == source_step &&
                 step_between(destinations[k], destinations[k - length]) == destination_step;
    }
    if (repeated) return length;
  }
  return count;
}

// Whether every byte of an output chunk is written exactly once by the pairs.
bool covers_each_byte_once(std::span<const int64_t> destinations, uint64_t output_chunk) {
  // With as many writes as bytes, and all offsets inside the chunk, no repeated offset means that
  // none is missed either.
  if (destinations.size() != output_chunk) return false;
  std::vector<uint8_t> written(output_chunk);
  for (const int64_t at : destinations) {
    if (written[static_cast<uint64_t>(at)] != 0) return false;
    written[static_cast<uint64_t>(at)] = 1;
  }
  return true;
}

ByteRuns byte_runs(std::span<const int64_t> sources, std::span<const int64_t> destinations, uint64_t output_chunk) {
  ByteRuns runs;
  // No pairs leave `repeats` at 0, so nothing is copied, and the output still counts as uncovered
  // and gets cleared.
  if (sources.empty()) return runs;
  const std::size_t length = pattern_length(sources, destinations);
  runs.repeats = sources.size() / length;
  if (runs.repeats > 1) {
    runs.source_step = step_between(sources[length], sources[0]);
    runs.destination_step = step_between(destinations[length], destinations[0]);
  }
  // Splits one pattern into runs. A run ends where the source or the destination stops stepping by
  // one, or where its length would no longer fit 32 bits.
  for (std::size_t k = 0; k < length;) {
    std::size_t end = k + 1;
    while (end < length && end - k < std::numeric_limits<uint32_t>::max() && sources[end] == sources[end - 1] + 1 &&
           destinations[end] == destinations[end - 1] + 1) {
      ++end;
    }
    // The narrowing keeps the value, because the caller has limited every offset to a chunk whose
    // size fits 32 bits.
    runs.sources.push_back(static_cast<uint32_t>(sources[k]));
    runs.destinations.push_back(static_cast<uint32_t>(destinations[k]));
    runs.lengths.push_back(static_cast<uint32_t>(end - k));
    k = end;
  }
  // One run that each repetition continues: the whole slice is a single run.
  if (runs.repeats > 1 && runs.lengths.size() == 1 && sources.size() <= std::numeric_limits<uint32_t>::max() &&
      runs.source_step == static_cast<int64_t>(length) && runs.destination_step == static_cast<int64_t>(length)) {
    // Eight pairs 0 to 7 on both sides show the case: the pattern has length 1 and repeats 8 times
    // with steps of 1, so it becomes a single run of 8 bytes. This comes before the common length
    // is taken, which must see the merged run.
    runs.lengths.front() = static_cast<uint32_t>(sources.size());
    runs.repeats = 1;
  }
  if (std::all_of(runs.lengths.begin(), runs.lengths.end(), [&](uint32_t n) { return n == runs.lengths.front(); })) {
    runs.common_length = runs.lengths.front();
  }
  // Density is measured from the first destination, not from byte 0, so a table can be dense
  // without covering the output. The coverage test below asks for a start at 0 as well, and uses
  // the slower byte map only when its quick test fails.
  uint64_t next = runs.destinations.front();
  runs.dense = true;
  for (std::size_t k = 0; runs.dense && k < runs.lengths.size(); ++k) {
    runs.dense = runs.destinations[k] == next;
    next += runs.lengths[k];
  }
  // A dense pattern whose repetitions follow each other from byte 0 covers the chunk once.
  runs.covers_the_output = runs.dense && runs.destinations.front() == 0 && sources.size() == output_chunk &&
                                   (runs.repeats == 1 || runs.destination_step == static_cast<int64_t>(length))
                               ? true
                               : covers_each_byte_once(destinations, output_chunk);
  return runs;
}

// One slice's runs of `Run` bytes copied (`length` bytes when Run is 0), repetition by
// repetition; a dense table is written in order without its destinations.
template <std::size_t Run>
void copy_runs(const std::byte* from, std::byte* to, const ByteRuns& runs) {
  const std::size_t count = runs.sources.size();
  const uint32_t* source = runs.sources.data();
  const uint32_t* destination = runs.destinations.data();
  for (std::size_t repeat = 0; repeat < runs.repeats; ++repeat) {
    const auto step = static_cast<int64_t>(repeat);
    // Each repetition starts from the slice's own base, so the offsets in the table are used
    // unchanged every time.
    const std::byte* read = from + step * runs.source_step;
    std::byte* write = to + step * runs.destination_step;
    if constexpr (Run != 0) {
      // Equal runs without gaps put run k at k * Run past the first destination, which saves a
      // table lookup per run. Runs of varying length have no such formula and take the loop below.
      if (runs.dense) {
        write += destination[0];
        for (std::size_t k = 0; k < count; ++k) std::memcpy(write + k * Run, read + source[k], Run);
        continue;
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      // For a nonzero Run the size is a compile-time constant, which lets the compiler replace the
      // call with plain loads and stores.
      std::memcpy(write + destination[k], read + source[k], Run != 0 ? Run : runs.lengths[k]);
    }
  }
}

void copy_slice(const std::byte* from, std::byte* to, const ByteRuns& runs) {
  // The length is chosen once per slice, outside the copy loops. Any other common length, such as
  // 3, and mixed lengths (0) use the lengths stored in the table.
  switch (runs.common_length) {
    case 1: return copy_runs<1>(from, to, runs);
    case 2: return copy_runs<2>(from, to, runs);
    case 4: return copy_runs<4>(from, to, runs);
    case 8: return copy_runs<8>(from, to, runs);
    case 16: return copy_runs<16>(from, to, runs);
    default: return copy_runs<0>(from, to, runs);
  }
}

}  // namespace

base::Result<std::size_t, base::Report> read_tail_start(std::span<const StridedAxis> axes, uint64_t width) {
  if (width == 0) return base::unexpected(read_fault("a register-file read of width 0 has no tail"));
  // The product modulo the width decides; it cannot pass 64 bits.
  uint64_t product = 1;
  // Takes axes from the innermost outward and tests before each step, so width 1 needs no axis.
  // For sizes 4, 8, 4 and width 32 the remainders are 1, 4, 0: two axes are taken and the tail
  // starts at index 1.
  for (std::size_t walked = 0;; ++walked) {
    if (product % width == 0) return axes.size() - walked;
    if (walked == axes.size()) break;
    // The remainder is below the width, but its product with an axis size may need more than 64
    // bits before it is reduced again.
    const unsigned __int128 next =
        static_cast<unsigned __int128>(product) * axes[axes.size() - 1 - walked].size % width;
    product = static_cast<uint64_t>(next);
  }
  return base::unexpected(read_fault("invalid output tail shape"));
}

base::Result<uint64_t, base::Report> mac_rows(const TensorRegisterFileSequencer& sequencer) {
  // No axes means one row, the empty product.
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
  // The result sets the mac_width and so where the tail begins. Of the source type only the kind
  // is used: its own zero point and scale do not carry over. The widening flag matters for the
  // 4-bit kinds alone.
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
    default: return base::unexpected(read_fault("internal error: entered unreachable code"));
  }
}

base::Result<npu_ir_common::StridedAxes, base::Report> read_projection(const TensorRegisterFileSequencer& sequencer) {
  npu_ir_common::StridedAxes projection = sequencer.sequencer.projection;
  // Only DoubleInt4 changes its steps when widened, since one stored element becomes two values
  // there. A single widened Int4 stays one value, so its projection holds as it is.
  if (!sequencer.int4_to_int8 || sequencer.sequencer.element_type.kind() != ElementKind::DoubleInt4) return projection;
  const auto doubled = [](int64_t& value) {
    const std::optional<int64_t> twice = base::checked_mul(value, int64_t{2});
    if (twice) value = *twice;
    return twice.has_value();
  };
  // Base and strides now count single values: base 3 with an axis of size 4 and stride 1 becomes
  // base 6 and stride 2, and the new axis reads 6, 7, then 8, 9. The doubling has to come before
  // that axis is added, whose own stride must stay 1.
  bool fits = doubled(projection.base);
  for (StridedAxis& axis : projection.axes) fits = doubled(axis.stride) && fits;
  if (!fits) {
    return base::unexpected(
        read_fault(fmt::format("a widened double int4 read of {} steps past 64 bits", sequencer.sequencer.projection)));
  }
  projection.axes.push_back({read_label("type"), 2, 1});
  return projection;
}

base::Result<std::size_t, base::Report> tail_start(const TensorRegisterFileSequencer& sequencer) {
  const ElementType element_type = VL_TRY(register_element_type(sequencer));
  const uint64_t width = VL_TRY(mac_width(element_type));
  // The index refers to the axes of read_projection, including the added "type" axis, not to the
  // sequencer's own axes. Type, width and projection are derived as in output_shape, so both split
  // at the same place.
  return read_tail_start(VL_TRY(read_projection(sequencer)).axes, width);
}

base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const TensorRegisterFileSequencer& sequencer) {
  const ElementType element_type = VL_TRY(register_element_type(sequencer));
  const uint64_t width = VL_TRY(mac_width(element_type));
  const npu_ir_common::StridedAxes projection = VL_TRY(read_projection(sequencer));
  // The mac rows axes play no part in finding the tail; they are placed in front of it afterwards.
  const std::size_t start = VL_TRY(read_tail_start(projection.axes, width));
  const uint64_t rows = VL_TRY(mac_rows(sequencer));
  const std::span<const npu_ir_common::TaggedAxis> extra =
      rows > 1 ? std::span<const npu_ir_common::TaggedAxis>(sequencer.mac_rows_axes)
               : std::span<const npu_ir_common::TaggedAxis>();
  return split_read_shape(sequencer.sequencer.source_shape, projection.axes, start, extra, width);
}

bool debug_fmt(base::DebugWriter& writer, const TensorRegisterFileSequencer& sequencer) {
  // Both results are computed before writing starts, and a failure is printed in place of the
  // value, so a sequencer with an invalid shape can still be dumped.
  const auto output = output_shape(sequencer);
  const auto rows = mac_rows(sequencer);
  return writer.record("TensorRegisterFileSequencer")
      .field("sequencer", [&](base::DebugWriter& w) { return base::render_debug(w, sequencer.sequencer); })
      .field(
          "output_shape",
          [&](base::DebugWriter& w) {
            return w.write(output ? fmt::format("Ok({})", *output) : fmt::format("Err({})", output.error().message()));
          })
      .field("mac_rows",
             [&](base::DebugWriter& w) {
               return rows ? base::render_debug(w, *rows) : w.write(fmt::format("<{}>", rows.error().message()));
             })
      .finish();
}

base::Result<uint16_t, base::Report> base_address(const VectorRegisterFileIndexer& indexer) {
  constexpr int64_t kLimit = std::numeric_limits<uint16_t>::max();
  const int64_t base = indexer.sequencer.projection.base;
  const uint64_t size = indexer.sequencer.element_type.size_in_bytes();
  // Each factor is limited before the multiplication, so the product stays below 2^32 and cannot
  // wrap. Base 16000 with 4-byte elements gives 64000; base 20000 would give 80000 and is refused.
  if (base < 0 || base > kLimit || size > static_cast<uint64_t>(kLimit) ||
      static_cast<uint64_t>(base) * size > static_cast<uint64_t>(kLimit)) {
    return base::unexpected(read_fault(
        fmt::format("the vector register-file address of base {} in {}-byte elements passes 16 bits", base, size)));
  }
  return static_cast<uint16_t>(static_cast<uint64_t>(base) * size);
}

npu_ir_common::StridedAxes read_part(const VectorRegisterFileIndexer& indexer) {
  // The base is dropped here because base_address reports it separately, in bytes.
  npu_ir_common::StridedAxes part{indexer.sequencer.projection.axes, 0};
  std::vector<StridedAxis>& axes = part.axes;
  for (std::size_t i = 0; i < indexer.tile_axis_size.size(); ++i) {
    const TileAxisSize& tile = indexer.tile_axis_size[i];
    // Adding i makes up for the tile axes already inserted, for entries in ascending index order.
    // Axes A, B with tiles at 0 and 1 become tile, A, tile, B: the second anchor is 1 + 1 = 2,
    // just before B.
    const uint64_t anchor = tile.index + i;
    const auto at = anchor < axes.size() ? axes.begin() + static_cast<std::ptrdiff_t>(anchor) : axes.end();
    // Stride 0 repeats the same elements for every step of the tile.
    axes.insert(at, StridedAxis{read_label("tile_axis"), tile.size, 0});
  }
  if (indexer.read_mode == ReadMode::BroadcastRead) {
    const uint64_t lanes = npu_config::global_config().ve_max_access_width;
    // Each lane receives the same element through stride 0. The axis is added after the tiles so
    // that it stays innermost. With a width of 32 a halved axis has 16 lanes, so the tail must
    // also take in the next axis outward.
    axes.push_back({read_label("broadcast_read"), halves_the_lanes(indexer.indexer_module) ? lanes / 2 : lanes, 0});
  }
  return part;
}

base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const VectorRegisterFileIndexer& indexer) {
  // The tail is always sized for the full width, even where the broadcast axis has only half the
  // lanes.
  const uint64_t width = npu_config::global_config().ve_max_access_width;
  const npu_ir_common::StridedAxes part = read_part(indexer);
  const std::size_t start = VL_TRY(read_tail_start(part.axes, width));
  return split_read_shape(indexer.sequencer.source_shape, part.axes, start, {}, width);
}

base::Result<void, base::Report> gather_slice_bytes(std::span<const std::byte> input, std::span<std::byte> output,
                                                    std::span<const int64_t> sources,
                                                    std::span<const int64_t> destinations, uint64_t slices) {
  // The zero test has to stand first, as the remainders after it divide by the slice count.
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
    // The sign is checked before the cast below, which would turn a negative offset into a huge
    // positive one and report the wrong error.
    if (*low < 0) return base::unexpected(read_fault("out of range integral type conversion attempted"));
    if (static_cast<uint64_t>(*high) >= chunk) {
      return base::unexpected(read_fault(fmt::format("byte offset {} lies past a slice's {} bytes", *high, chunk)));
    }
    return {};
  };
  // Both lists are checked before anything is written, which is what leaves the output unchanged
  // on an error. The run table also relies on it, as it does no range checks of its own.
  VL_TRY(past_chunk(sources, input_chunk));
  VL_TRY(past_chunk(destinations, output_chunk));
  constexpr uint64_t kOffsetLimit = std::numeric_limits<uint32_t>::max();
  if (input_chunk > kOffsetLimit || output_chunk > kOffsetLimit) {
    return base::unexpected(read_fault(fmt::format(
        "a register file of {} bytes read into {} bytes has slices past 4 GiB", input.size(), output.size())));
  }
  // An empty output has no byte to clear or write (and may have no memory at all).
  if (output.empty()) return {};
  // Built once, since the offsets count from the start of each slice. With 8 input bytes, 2
  // slices, sources 3, 0 and destinations 0, 1, the output holds input bytes 3, 0, 7, 4.
  const ByteRuns runs = byte_runs(sources, destinations, output_chunk);
  for (uint64_t slice = 0; slice < slices; ++slice) {
    std::byte* to = output.data() + slice * output_chunk;
    // Each slice is cleared just before it is written, while it is in cache.
    if (!runs.covers_the_output) std::memset(to, 0, output_chunk);
    copy_slice(input.data() + slice * input_chunk, to, runs);
  }
  return {};
}

base::Result<npu_ir_common::TensorLike, base::Report> read(const VectorRegisterFileIndexer& indexer,
                                                           const npu_ir_common::IrBuffer& register_file) {
  const ElementType& type = indexer.sequencer.element_type;
  const npu_ir_common::BufferShape shape = VL_TRY(output_shape(indexer));
  // Offsets are counted in whole bytes, so an element that ends inside a byte cannot be addressed.
  if (type.size_in_bits() % 8 != 0) {
    return base::unexpected(
        read_fault(fmt::format("the vector register file reads no {} data byte by byte", base::debug_string(type))));
  }
  const uint64_t element_bytes = type.size_in_bytes();
  const npu_config::Config& config = npu_config::global_config();
  // The first factor is widened so that the whole product is computed in 64 bits.
  const uint64_t slices = uint64_t{config.num_slices} * config.num_clusters * config.num_chips;
  const std::vector<int64_t> sources = VL_TRY(byte_offsets(read_part(indexer).axes, element_bytes));
  const npu_ir_common::StridedAxes output_layout = VL_TRY(shape.in_slice_strides());
  // Pairs with `sources` by position: both lists run in row-major order, so entry k on each side
  // is the same byte of the same element. A mismatch in length is caught by the gather, and
  // padding in the output layout shows up as bytes that no destination reaches.
  const std::vector<int64_t> destinations = VL_TRY(byte_offsets(output_layout.axes, element_bytes));
  // The buffer's initial contents do not matter, as the gather clears every slice that it does not
  // fully overwrite.
  npu_ir_common::IrBuffer output = npu_ir_common::IrBuffer::allocate(VL_TRY(shape.size_in_bytes(type)));
  VL_TRY(gather_slice_bytes(std::as_bytes(register_file.as_slice()), std::as_writable_bytes(output.as_mut_slice()),
                            sources, destinations, slices));
  return npu_ir_common::TensorLike::with_buffer(npu_ir_common::Shape(shape), type, std::move(output));
}

}  // namespace npu_ir
