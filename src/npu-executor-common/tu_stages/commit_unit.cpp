/*
 * Builds one span of source bytes and copies it, slice by slice, into the destination.
 * calculate_commit_unit drives the work: commit_stream_bytes and unpack_rows each return a new
 * buffer that replaces the previous source, byte_projection simplifies the projection once for the
 * whole command, and scatter_slice walks it for each selected slice. The source is divided into
 * slices for the scatter only after both rewrites, because they change its length. Bad lengths and
 * configurations stop by panic, while failed derivations and out-of-range integer conversions come
 * back as errors.
 */
#include "npu-executor-common/tu_stages/commit_unit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/routines/alignment.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir/tu_commands/commit_conversion.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_executor_common {

namespace {

using npu_ir::CommitUnit;
using npu_ir_common::IrBuffer;
using npu_ir_common::StridedAxes;
using npu_ir_common::StridedAxis;

[[noreturn]] void range_end_past(uint64_t end, uint64_t len) {
  base::panic(fmt::format("range end index {} out of range for slice of length {}", end, len));
}

// Per-slice length of a buffer cut into `slices` equal regions.
uint64_t slice_length(uint64_t length, uint64_t slices) {
  // A length of 0 passes the remainder test and is caught by the last check, so an empty buffer
  // stops too. A non-zero length below the slice count already fails the remainder test. For
  // example, 4096 bytes over 8 slices give 512, and 10 bytes over 4 stop.
  if (slices == 0) base::panic_remainder_by_zero();
  if (length % slices != 0) base::panic_unwrap_none();
  if (length < slices) base::panic("chunk size must be non-zero");
  return length / slices;
}

// Packed rows of A bytes spread out: per slice, the first V bytes of every row one after the
// other, then zeros up to the slice's unpacked length.
std::vector<uint8_t> unpack_rows(std::span<const uint8_t> packed, uint64_t unpacked_len, uint64_t row, uint64_t valid,
                                 uint64_t slices) {
  // A zero row would keep the inner loop's start from ever advancing.
  if (row == 0) base::panic_divide_by_zero();
  // Value-initialised, so whatever the rows do not fill stays zero.
  std::vector<uint8_t> unpacked(unpacked_len);
  const uint64_t from_len = slice_length(packed.size(), slices);
  const uint64_t to_len = slice_length(unpacked_len, slices);
  for (uint64_t s = 0; s < slices; ++s) {
    const std::span<const uint8_t> from = packed.subspan(s * from_len, from_len);
    uint8_t* to = unpacked.data() + s * to_len;
    uint64_t filled = 0;
    for (uint64_t start = 0; start < from_len && filled < to_len; start += row) {
      // Bounded by the valid bytes, by a short last row and by the room left in the slice. With
      // row 32, valid 24, from_len 64 and to_len 40, the first row gives 24 bytes and the second
      // min(24, 32, 16) = 16.
      const uint64_t take = std::min({valid, from_len - start, to_len - filled});
      std::memcpy(to + filled, from.data() + start, take);
      filled += take;
    }
  }
  return unpacked;
}

// The byte positions of one slice's data in its destination region, their walk simplified:
// tags cleared, unit axes dropped, contiguous neighbours merged.
base::Result<StridedAxes, base::Report> byte_projection(const CommitUnit& unit) {
  StridedAxes projection = VL_TRY(unit.commit_projection());
  const bool empty = std::ranges::any_of(projection.axes, [](const StridedAxis& axis) { return axis.size == 0; });
  // A zero-sized axis means there are no positions at all. Reducing the walk to one empty axis
  // keeps that meaning, and scatter_slice returns at once on it.
  if (empty) return StridedAxes{{StridedAxis{{}, 0, 1}}, projection.base};
  constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();
  projection.retain_tag(std::nullopt);
  // Merged once in element strides and again in byte strides, since scatter_slice copies whole
  // runs only along an innermost axis whose byte stride is 1.
  projection.merge_axes(true, std::nullopt, kUnbounded);
  projection.to_byte_strides(unit.output_element_type());
  projection.merge_axes(true, std::nullopt, kUnbounded);
  return projection;
}

// Source byte k goes to destination byte base + position k of the projection, a contiguous
// innermost axis copied as one run. Positions are checked before each run is written, so a run
// reaching before the region writes nothing of itself.
base::Result<void, base::Report> scatter_slice(const StridedAxes& projection, int64_t base,
                                               std::span<const uint8_t> source, std::span<uint8_t> destination) {
  const std::vector<StridedAxis>& axes = projection.axes;
  // Must come before the walk, which copies a run before it looks at any outer axis size.
  if (std::ranges::any_of(axes, [](const StridedAxis& axis) { return axis.size == 0; })) return {};
  // Without a contiguous innermost axis, every axis belongs to the odometer and bytes are copied
  // one at a time. A projection with no axes copies exactly one byte.
  const bool contiguous = !axes.empty() && axes.back().stride == 1;
  const uint64_t run = contiguous ? axes.back().size : 1;
  const std::size_t outer = contiguous ? axes.size() - 1 : axes.size();
  std::vector<uint64_t> index(outer, 0);
  const auto out_of_range = [] {
    return base::unexpected(base::Report("out of range integral type conversion attempted"));
  };
  const std::optional<int64_t> start = base::checked_add(projection.base, base);
  if (!start) return out_of_range();
  int64_t offset = *start;
  for (uint64_t k = 0;; k += run) {
    // Written as a subtraction so that k + run cannot overflow. A source shorter than the
    // projection stops here; surplus source bytes are simply not read.
    if (k >= source.size() || run > source.size() - k) {
      base::panic_index_out_of_bounds(std::to_string(source.size()), std::to_string(source.size()));
    }
    // Tested before the cast, which would turn a negative offset into a huge position and so into
    // a panic instead of an error. Runs already copied stay written.
    if (offset < 0) return out_of_range();
    const auto q = static_cast<uint64_t>(offset);
    if (q >= destination.size() || run > destination.size() - q) {
      base::panic_index_out_of_bounds(std::to_string(destination.size()),
                                      std::to_string(std::max<uint64_t>(q, destination.size())));
    }
    std::memcpy(destination.data() + q, source.data() + k, run);
    // The odometer over the outer axes, the last fastest.
    std::size_t axis = outer;
    while (axis > 0) {
      --axis;
      const StridedAxis& step = axes[axis];
      if (++index[axis] < step.size) {
        // Wrapping arithmetic keeps an overflowing stride sum defined; the range checks at the top
        // of the loop then judge the resulting offset.
        offset = base::wrapping_add(offset, step.stride);
        break;
      }
      index[axis] = 0;
      // Rewinds the axis to its index 0 before the carry moves outward. With size 3 and stride 100
      // the offset has gone up by 200, so 100 * (3 - 1) is taken off.
      offset = base::wrapping_sub(offset, base::wrapping_mul(step.stride, static_cast<int64_t>(step.size - 1)));
      // The outermost axis has wrapped, so each position has been visited once.
      if (axis == 0) return {};
    }
    // With no outer axes the carry loop never runs, and the single run copied above was the whole
    // walk.
    if (outer == 0) return {};
  }
}

}  // namespace

base::Result<std::vector<uint8_t>, base::Report> commit_stream_bytes(std::span<const uint8_t> input, uint64_t commit,
                                                                     uint64_t valid, const CommitUnit& unit) {
  if (commit == 0) base::panic("chunk size must be non-zero");
  const uint64_t chunks = input.size() / commit + (input.size() % commit != 0 ? 1 : 0);
  std::vector<uint8_t> output;
  uint64_t piece = 0;
  // Each commit is cut to its valid prefix, then converted: no commit, no stop.
  for (uint64_t c = 0; c < chunks; ++c) {
    // The last chunk may be short: 100 bytes with a commit of 32 give chunks of 32, 32, 32 and 4.
    const std::span<const uint8_t> chunk = input.subspan(c * commit, std::min(commit, input.size() - c * commit));
    if (chunk.size() < valid) range_end_past(valid, chunk.size());
    // A conversion reads whole f32 values: a piece of any other length reads past its end.
    if (unit.conversion != npu_ir::CommitConversion::NoCommitConversion && valid % 4 != 0) {
      base::panic_index_out_of_bounds(std::to_string(valid), std::to_string(valid));
    }
    // The piece size depends only on the conversion and on valid, so it is asked for once, after
    // the first chunk has passed the checks. An empty input never asks and returns an empty
    // output.
    if (c == 0) {
      piece = VL_TRY(npu_ir::committed_bytes(unit.conversion, valid));
      output.resize(chunks * piece);
    }
    VL_TRY(npu_ir::convert_commit_data(unit.conversion, chunk.first(valid),
                                       std::span<uint8_t>(output).subspan(c * piece, piece)));
  }
  return output;
}

base::Result<void, base::Report> calculate_commit_unit(const CommitUnit& unit, const IrBuffer& stream,
                                                       IrBuffer& destination) {
  const npu_config::Config& config = npu_config::global_config();
  // Step 1: the source bytes.
  std::vector<uint8_t> converted;
  // A view, either of the stream or of `converted`. It has to be set again each time `converted`
  // is replaced.
  std::span<const uint8_t> source = stream.as_slice();
  if (!(unit.is_full_width_commit() && unit.conversion == npu_ir::CommitConversion::NoCommitConversion)) {
    const uint64_t word = unit.input_element_type.bytes_for(VL_TRY(unit.data_width()));
    converted = VL_TRY(commit_stream_bytes(source, word, unit.commit_in_size, unit));
    source = converted;
  }
  const uint64_t slices = config.num_slices_per_execution();
  if (unit.valid_count != 0) {
    const uint64_t valid = unit.output_element_type().bytes_for(unit.valid_count);
    // Rows are padded to the SRAM access width. With 24 one-byte elements and a width of 32, valid
    // is 24 and row is 32, so the last 8 bytes of each row are dropped.
    const uint64_t row = align_up(unit.input_element_type.bytes_for(unit.valid_count), config.sram_access_width);
    const uint64_t unpacked = VL_TRY(unit.sliced_shape.size_in_bytes(unit.output_element_type()));
    if (slices == 0) base::panic("attempt to calculate the remainder with a divisor of zero");
    // The source may point into `converted` here. unpack_rows finishes reading it before the
    // assignment releases the old storage, and the next line replaces the stale view.
    converted = unpack_rows(source, unpacked, row, valid, slices);
    source = converted;
  }
  // Step 2: the projection.
  const StridedAxes projection = VL_TRY(byte_projection(unit));
  // Step 3: the scatter, slice by slice.
  const uint64_t source_len = slice_length(source.size(), slices);
  const uint64_t destination_len = slice_length(destination.len(), slices);
  if (config.num_slices == 0) base::panic_remainder_by_zero();
  const std::span<uint8_t> target = destination.as_mut_slice();
  for (uint64_t s = 0; s < slices; ++s) {
    // Slices beyond num_slices share settings: with num_slices 4, slice 5 uses the base and bitmap
    // entry of position 1.
    const uint64_t position = s % config.num_slices;
    uint64_t base = 0;
    if (unit.custom_bases) {
      // Checked before the bitmap, so the base list must also cover slices that are then skipped.
      if (position >= unit.custom_bases->size()) {
        base::panic_index_out_of_bounds(std::to_string(unit.custom_bases->size()), std::to_string(position));
      }
      base = (*unit.custom_bases)[position];
    }
    if (!unit.slice_bitmap.contains(position)) continue;
    // Bases are unsigned but offsets are signed; a base above the int64 maximum is an error,
    // though only for a selected slice.
    const std::optional<int64_t> shift = base::checked_cast<int64_t>(base);
    if (!shift) return base::unexpected(base::Report("out of range integral type conversion attempted"));
    // Each call sees just its own slice's source and destination regions, so the bounds checks
    // inside scatter_slice also keep a slice from writing into its neighbour.
    VL_TRY(scatter_slice(projection, *shift, source.subspan(s * source_len, source_len),
                         target.subspan(s * destination_len, destination_len)));
  }
  return {};
}

}  // namespace npu_executor_common
