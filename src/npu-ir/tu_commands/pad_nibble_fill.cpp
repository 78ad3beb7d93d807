/*
 * Fills the padded 4-bit positions of a range by walking it row by row. The place of the first
 * position is found by division; after that the row, column and lane counters step along together.
 * Rows that pad nothing are skipped in one jump, which must leave the counters as single steps
 * would. The stop functions end in a panic that reports the offending values.
 */
#include "npu-ir/tu_commands/pad_nibble_fill.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/panic.h"

namespace npu_ir {

namespace pad_fill_detail {

void stop_for_divisors(uint64_t row_period, uint64_t row_count, uint64_t row_length, uint64_t lane_period,
                       uint64_t lane_count) {
  base::panic(fmt::format(
      "pad fill of a fetch sequencer: row_period {}, row_count {}, row_length {}, lane_period {} and lane_count {} "
      "must be positive",
      row_period, row_count, row_length, lane_period, lane_count));
}

void stop_for_lane(uint64_t lane, std::size_t limits) {
  base::panic(fmt::format("pad fill of a fetch sequencer: lane {} has no last-row limit among {}", lane, limits));
}

void stop_past_output(uint64_t position, std::size_t bytes) {
  base::panic(fmt::format("pad fill of a fetch sequencer: position {} is past the {} bytes", position, bytes));
}

}  // namespace pad_fill_detail

namespace {

using pad_fill_detail::Cycle;
using pad_fill_detail::RowKind;

// value + k modulo `modulus`, for value below it, without overflow.
uint64_t add_mod(uint64_t value, uint64_t k, uint64_t modulus) {
  // Compares with modulus - r since value + r could pass 64 bits. With value 5, k 9 and modulus 7,
  // r is 2 and the result wraps to 0.
  const uint64_t r = k % modulus;
  return value >= modulus - r ? value - (modulus - r) : value + r;
}

// Where a position lies; the counters step with it.
struct Place {
  Cycle row;
  uint64_t column;
  Cycle lane;

  Place(const PadNibbleFill& fill, uint64_t p)
      : row(p, fill.row_period, fill.row_count),
        column(p % fill.row_length),
        lane(p, fill.lane_period, fill.lane_count) {}
};

}  // namespace

void pad_fill_detail::Cycle::advance_by(uint64_t k, uint64_t period, uint64_t count) {
  // Whole periods go to the index and the rest to the step, which may carry one more period. With
  // period 4, step 3 and k 6, the step becomes 1 and the index moves by 2.
  uint64_t periods = k / period;
  const uint64_t r = k % period;
  if (step >= period - r) {
    step -= period - r;
    ++periods;
  } else {
    step += r;
  }
  index = add_mod(index, periods % count, count);
}

uint32_t repeated_pad_pattern(uint32_t value, uint64_t width) {
  switch (width) {
    // The mask drops the upper bits, sign extension included, before the multiplication copies the
    // unit across the word: 0xA becomes 0xAAAAAAAA.
    case 1: return (value & 0xFU) * 0x11111111U;
    case 0:
    case 2: return (value & 0xFFU) * 0x01010101U;
    case 3:
    case 4: return (value & 0xFFFFU) * 0x00010001U;
    default: return value;
  }
}

void fill_pad_nibbles(const PadNibbleFill& fill, uint64_t first, uint64_t count, std::span<uint8_t> output) {
  // Must precede Place, whose constructor divides by these values.
  pad_fill_detail::check_divisors(fill);
  Place place(fill, first);
  uint64_t p = first;
  uint64_t left = count;
  // Row by row: a row that pads nothing is passed over at once.
  while (left != 0) {
    // The rest of the current row, cut to what is left. It is at least 1 because the step stays
    // below row_period, so the loop ends. With row_period 8, first 6 and count 12, the runs are 2,
    // 8 and 2.
    const uint64_t run = std::min(fill.row_period - place.row.step, left);
    const RowKind kind(fill, place.row.index);
    if (kind.pads_some()) {
      for (uint64_t i = 0; i < run; ++i, ++p) {
        if (pad_fill_detail::is_padded(fill, kind, place.column, place.lane.index)) {
          pad_fill_detail::write_nibble(fill, p, output);
        }
        if (++place.column == fill.row_length) place.column = 0;
        place.lane.advance(fill.lane_period, fill.lane_count);
      }
    } else {
      p += run;
      // The run may span several row lengths, so a single wrap to 0 would not do here.
      place.column = add_mod(place.column, run, fill.row_length);
      place.lane.advance_by(run, fill.lane_period, fill.lane_count);
    }
    place.row.advance_by(run, fill.row_period, fill.row_count);
    left -= run;
  }
}

}  // namespace npu_ir
