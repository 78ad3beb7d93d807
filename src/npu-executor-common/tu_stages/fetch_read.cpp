/*
 * Copies the fetched bytes of every slice from the input images into a fresh output buffer. Both
 * sides are strided layouts in bytes; ByteRuns turns each into a sequence of dense runs, and
 * SliceRead steps the two sequences together, copying what the current runs have in common.
 * fetch_sequencer_read prepares both: it checks the lengths against the shapes, takes the
 * interleave axis out of the layouts and builds the offset table of an indirect axis anew for each
 * slice. The length checks come before any copy, because the slice subspans are cut from those
 * lengths.
 */
#include "npu-executor-common/tu_stages/fetch_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/panic.h"
#include "npu-config/checked_values.h"
#include "npu-executor-common/routines/axis_lookups.h"
#include "npu-executor-common/tu_stages/fetch_form.h"
#include "npu-ir/tu_commands/fetch_layout.h"
#include "npu-ir/tu_commands/fetch_output.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::StridedAxes;
using Wide = __int128;

// Label of the axis that tells the two interleaved inputs apart; both layouts lose it before they
// are walked, since each input is walked alone.
constexpr std::string_view kInterleave = "interleave";

// The byte offsets of a strided layout in row-major order, handed out as runs of consecutive
// bytes, so that a dense stretch is one copy: axes of size 1 are dropped, an axis that steps
// over the whole of the one inside it is merged into it, and an innermost axis of stride 1 is
// the run. One axis may take its offsets from a table (the indirect axis); it is never merged.
class ByteRuns {
 public:
  // Builds the levels from outermost to innermost. The axis at `looked_up` takes its byte offsets
  // from `table` instead of index times stride. Axes of sizes 3 and 4 with strides 4 and 1 merge
  // into one level of 12 with stride 1, which then becomes the run: the walk is a single run of 12
  // bytes.
  ByteRuns(const StridedAxes& layout, std::optional<std::size_t> looked_up, std::vector<int64_t> table)
      : base_(layout.base) {
    for (std::size_t k = 0; k < layout.axes.size(); ++k) {
      const npu_ir_common::StridedAxis& axis = layout.axes[k];
      // One axis of size 0 empties the whole walk, whatever the others are; next() and count()
      // test this flag before they look at the levels.
      if (axis.size == 0) empty_ = true;
      const bool table_axis = looked_up == k;
      // A list longer than the axis is accepted and its surplus ignored; a shorter one stops here,
      // which keeps table[0] below and table[i] in Level::offset in range.
      if (table_axis && table.size() < axis.size) {
        base::panic(fmt::format("an indirect axis of {} positions with an index list of {}", axis.size, table.size()));
      }
      // A single position adds a constant, so it goes into the base: nothing for a strided axis,
      // its one entry for the table axis. Left as a level it could keep its neighbours from
      // merging.
      if (axis.size == 1) {
        base_ += table_axis ? table[0] : 0;
        continue;
      }
      Level level{axis.size, axis.stride, table_axis ? std::move(table) : std::vector<int64_t>{}};
      // The product is taken in unsigned arithmetic, where overflow wraps instead of being
      // undefined.
      if (!levels_.empty() && level.table.empty() && levels_.back().table.empty() &&
          levels_.back().stride == static_cast<int64_t>(static_cast<uint64_t>(level.stride) * level.size)) {
        levels_.back() = {levels_.back().size * level.size, level.stride, {}};
      } else {
        levels_.push_back(std::move(level));
      }
    }
    // A table axis or an innermost stride other than 1 leaves run_ at 1, and the walk then hands
    // out single bytes.
    if (!levels_.empty() && levels_.back().table.empty() && levels_.back().stride == 1) {
      run_ = levels_.back().size;
      levels_.pop_back();
    }
    index_.assign(levels_.size(), 0);
  }

  uint64_t run() const { return run_; }
  // Total bytes of the walk, independent of how far next() has advanced.
  Wide count() const {
    if (empty_) return 0;
    Wide count = run_;
    for (const Level& level : levels_) count *= level.size;
    return count;
  }
  // The first offset of the next run; false past the last.
  bool next(Wide& offset) {
    if (done_ || empty_) return false;
    // The offset is summed from the indices before they advance. Then the innermost index steps
    // and, on reaching its size, falls back to 0 and carries outward: sizes 2 and 3 give (0,0),
    // (0,1), (0,2), (1,0) and so on. With no levels the base is handed out once.
    offset = base_;
    for (std::size_t k = 0; k < levels_.size(); ++k) offset += levels_[k].offset(index_[k]);
    std::size_t k = levels_.size();
    for (;;) {
      if (k == 0) {
        // A carry out of the outermost level means that the offset just computed is the last; the
        // following call returns false.
        done_ = true;
        break;
      }
      --k;
      if (++index_[k] < levels_[k].size) break;
      index_[k] = 0;
    }
    return true;
  }

 private:
  // A non-empty table replaces the stride; its entries are already byte offsets.
  struct Level {
    uint64_t size;
    int64_t stride;
    std::vector<int64_t> table;
    Wide offset(uint64_t i) const { return table.empty() ? Wide(i) * stride : Wide(table[i]); }
  };
  std::vector<Level> levels_;
  std::vector<uint64_t> index_;
  int64_t base_ = 0;
  uint64_t run_ = 1;
  bool empty_ = false;
  bool done_ = false;
};

std::optional<std::size_t> label_position(const StridedAxes& layout) {
  const auto found = std::ranges::find_if(
      layout.axes, [](const npu_ir_common::StridedAxis& axis) { return tag_label_text(axis.tag) == kInterleave; });
  if (found == layout.axes.end()) return std::nullopt;
  return static_cast<std::size_t>(found - layout.axes.begin());
}

uint64_t per_slice(uint64_t length, uint64_t slices) {
  if (length % slices != 0) {
    base::panic(fmt::format("a fetched buffer of {} bytes does not split into {} slices", length, slices));
  }
  // A length of 0 divides evenly and passes the test above, so it needs a stop of its own.
  if (length == 0) base::panic("chunk size must be non-zero");
  return length / slices;
}

// The two walks of one slice, stepped in lockstep a run at a time.
struct SliceRead {
  std::span<const uint8_t> in;
  std::span<uint8_t> out;
  int64_t shift = 0;  // custom base
  Wide interleave = 0;
  bool indirect = false;

  // Takes both walks by value, as the copy uses them up. Whichever run is exhausted is refilled,
  // so run lengths may differ: source runs of 12 against destination runs of 8 are copied as 8, 4,
  // 4 and 8 bytes.
  base::Result<void, base::Report> copy(ByteRuns source, ByteRuns destination) const {
    if (source.count() != destination.count()) {
      base::panic(fmt::format("the fetch walks {} source bytes into {} destination bytes",
                              static_cast<uint64_t>(source.count()), static_cast<uint64_t>(destination.count())));
    }
    Wide from = 0;
    Wide to = 0;
    uint64_t from_left = 0;
    uint64_t to_left = 0;
    for (;;) {
      if (from_left == 0) {
        if (!source.next(from)) return {};
        from_left = source.run();
      }
      if (to_left == 0) {
        // The result needs no test: the counts are equal, so a source byte still to copy means
        // that the destination has a run left.
        destination.next(to);
        to_left = destination.run();
      }
      const uint64_t n = std::min(from_left, to_left);
      VL_TRY(chunk(from, to + interleave, n));
      from += n;
      to += n;
      from_left -= n;
      to_left -= n;
    }
  }

  // Bounds are tested in 128 bits, before any cast narrows the offsets.
  base::Result<void, base::Report> chunk(Wide from, Wide to, uint64_t n) const {
    if (to < 0) return base::unexpected(base::Report(npu_config::TryFromIntError{}));
    if (to + n > static_cast<Wide>(out.size())) {
      base::panic(fmt::format("a fetch writes bytes {}..{} of a slice of {}", static_cast<int64_t>(to),
                              static_cast<int64_t>(to + n), out.size()));
    }
    uint8_t* target = out.data() + static_cast<std::size_t>(to);
    const auto length = static_cast<Wide>(in.size());
    // An indirect read has no 0xFF fill: each byte must lie in the input slice, and `shift` is not
    // applied.
    if (indirect) {
      if (from < 0) return base::unexpected(base::Report(npu_config::TryFromIntError{}));
      if (from + n > length) {
        base::panic(fmt::format("an indirect fetch reads bytes {}..{} of a slice of {}", static_cast<int64_t>(from),
                                static_cast<int64_t>(from + n), in.size()));
      }
      std::memcpy(target, in.data() + static_cast<std::size_t>(from), n);
      return {};
    }
    // Byte i reads in[from + shift + i] when from + i and from + shift + i both lie in the slice.
    const Wide at = from + shift;
    // lo and hi split the run into fill, copy and fill. With from 10, shift 4, n 8 and a slice of
    // 16 bytes, at is 14, lo 0 and hi 2: two bytes are copied and six read 0xFF. With from -2 and
    // shift 4, at is 2 but lo is still 2, since the unshifted position counts as well.
    const Wide lo = std::clamp<Wide>(std::max<Wide>(-from, -at), 0, n);
    // lo as the lower bound keeps hi from falling below it, so the two fills and the copy together
    // cover the n bytes exactly once.
    const Wide hi = std::clamp<Wide>(length - at, lo, n);
    std::memset(target, 0xFF, static_cast<std::size_t>(lo));
    // A run wholly outside the slice copies nothing: its source position lies outside the slice too.
    if (hi > lo) {
      std::memcpy(target + lo, in.data() + static_cast<std::size_t>(at + lo), static_cast<std::size_t>(hi - lo));
    }
    std::memset(target + hi, 0xFF, static_cast<std::size_t>(n - hi));
    return {};
  }
};

}  // namespace

base::Result<IrBuffer, base::Report> fetch_sequencer_read(const npu_ir::FetchSequencerCommon& sequencer,
                                                          std::span<const IrBuffer> inputs) {
  const bool interleaved = npu_ir::interleave(sequencer);
  const std::size_t expected = interleaved ? 2 : 1;
  if (inputs.size() != expected) {
    return base::unexpected(
        base::Report(fmt::format("input_buffers.len() ({}) != {} ({})", inputs.size(), expected, expected)));
  }
  // The input slice length is taken from inputs[0] alone further down, so the second input must
  // match it.
  if (interleaved && inputs[0].len() != inputs[1].len()) {
    return base::unexpected(base::Report(
        fmt::format("input_buffers[0].len() ({}) != input_buffers[1].len() ({})", inputs[0].len(), inputs[1].len())));
  }
  const npu_ir_common::ElementType type = npu_ir::input_element_type(sequencer);
  const npu_ir_common::BufferShape target = VL_TRY(npu_ir::target_shape(sequencer));
  const npu_ir_common::BufferShape source = VL_TRY(npu_ir::source_shape(sequencer));
  const uint64_t output_bytes = VL_TRY(target.size_in_bytes(type));

  const uint64_t slices = execution_slices();
  const uint64_t in_slice = per_slice(inputs[0].len(), slices);
  const uint64_t out_slice = per_slice(output_bytes, slices);
  const uint64_t source_bytes = type.bytes_for(VL_TRY(source.slice_volume()));
  const uint64_t target_bytes = type.bytes_for(VL_TRY(target.slice_volume()));
  // The walks are derived from the sequencer and its shapes, the subspans from the buffer lengths;
  // this check ties the two together.
  if (in_slice != source_bytes || out_slice != target_bytes) {
    base::panic(fmt::format("fetch slices of {} and {} bytes for shapes of {} and {} bytes", in_slice, out_slice,
                            source_bytes, target_bytes));
  }

  StridedAxes walk = fetch_projection(sequencer);
  // The axis has to go before the indirect axis is looked up, because erasing it shifts the
  // positions of the axes after it.
  if (const std::optional<std::size_t> at = label_position(walk)) walk.axes.erase(walk.axes.begin() + *at);
  walk.to_byte_strides(type);
  StridedAxes placed = VL_TRY(target.in_slice_strides());
  placed.to_byte_strides(type);
  // Filled after the conversion to byte strides, so that it can be added to byte offsets; it stays
  // 0 without such an axis.
  Wide interleave_stride = 0;
  if (const std::optional<std::size_t> at = label_position(placed)) {
    interleave_stride = placed.axes[*at].stride;
    placed.axes.erase(placed.axes.begin() + *at);
  }

  const npu_ir::fetch::FetchMode& mode = fetch_mode(sequencer);
  const auto* indirect = std::get_if<npu_ir::fetch::fetch_mode::IndirectLoop>(&mode);
  std::optional<std::size_t> indirect_axis;
  if (indirect != nullptr) {
    // If no axis carries the tag, the walk keeps its plain strides, yet the reads still follow the
    // strict bounds of an indirect loop.
    const auto found = std::ranges::find_if(
        walk.axes, [&](const npu_ir_common::StridedAxis& axis) { return axis.tag == indirect->indirect_axis; });
    if (found != walk.axes.end()) indirect_axis = static_cast<std::size_t>(found - walk.axes.begin());
  }
  const std::optional<std::vector<int64_t>>& bases = fetch_custom_bases(sequencer);
  // Slice numbers index this list directly. The first missing index equals the list's length,
  // hence the same number twice.
  if (bases && bases->size() < slices) {
    base::panic_index_out_of_bounds(std::to_string(bases->size()), std::to_string(bases->size()));
  }

  // The destination walk visits each of its positions once (a buffer shape's in-slice layout
  // puts no two at one byte), so a walk as long as the slice writes every byte, and the buffer
  // need not be zero-filled first; one of two interleaved inputs, or a layout with padding,
  // leaves bytes that read 0.
  const bool writes_every_byte =
      !interleaved && ByteRuns(placed, std::nullopt, {}).count() == static_cast<Wide>(out_slice);
  IrBuffer output = writes_every_byte ? IrBuffer::on_memory(npu_ir_common::allocate_block(
                                            output_bytes, npu_ir_common::BlockContents::Uninitialised))
                                      : IrBuffer::allocate(output_bytes);
  const std::span<uint8_t> out = output.as_mut_slice();
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const std::span<const uint8_t> in = inputs[k].as_slice();
    for (uint64_t s = 0; s < slices; ++s) {
      std::vector<int64_t> table;
      // Positions are scaled by the byte stride of the axis they stand in for: positions 3 and 0
      // with a stride of 32 give offsets 96 and 0.
      if (indirect_axis) {
        const std::span<const uint16_t> positions = VL_TRY(npu_ir::indices_for_slice(indirect->indirect_indices, s));
        const int64_t stride = walk.axes[*indirect_axis].stride;
        for (const uint16_t position : positions) table.push_back(static_cast<int64_t>(position) * stride);
      }
      const SliceRead read{in.subspan(s * in_slice, in_slice), out.subspan(s * out_slice, out_slice),
                           indirect == nullptr && bases ? (*bases)[s] : 0, Wide(k) * interleave_stride,
                           indirect != nullptr};
      // Each slice of each input gets new walks, since a ByteRuns runs through only once.
      VL_TRY(read.copy(ByteRuns(walk, indirect_axis, std::move(table)), ByteRuns(placed, std::nullopt, {})));
    }
  }
  return output;
}

}  // namespace npu_executor_common
