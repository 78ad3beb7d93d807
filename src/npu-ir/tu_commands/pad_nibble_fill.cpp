#include "npu-ir/tu_commands/pad_nibble_fill.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/panic.h"

namespace npu_ir {
namespace {

void check_divisors(const PadNibbleFill& fill) {
  if (fill.row_period == 0 || fill.row_count == 0 || fill.row_length == 0 || fill.lane_period == 0 ||
      fill.lane_count == 0) {
    base::panic(fmt::format(
        "pad fill of a fetch sequencer: row_period {}, row_count {}, row_length {}, lane_period {} and lane_count {} "
        "must be positive",
        fill.row_period, fill.row_count, fill.row_length, fill.lane_period, fill.lane_count));
  }
}

// p / divisor and p mod divisor, by shift and mask for a power of two.
uint64_t quotient(uint64_t p, uint64_t divisor) {
  return std::has_single_bit(divisor) ? p >> std::countr_zero(divisor) : p / divisor;
}
uint64_t remainder(uint64_t p, uint64_t divisor) {
  return std::has_single_bit(divisor) ? p & (divisor - 1) : p % divisor;
}

// value + k modulo `modulus`, for value below it, without overflow.
uint64_t add_mod(uint64_t value, uint64_t k, uint64_t modulus) {
  const uint64_t r = k % modulus;
  return value >= modulus - r ? value - (modulus - r) : value + r;
}

// A counter of positions within a period (`step`) and of periods modulo `count` (`index`).
struct Cycle {
  uint64_t step;
  uint64_t index;

  Cycle(uint64_t p, uint64_t period, uint64_t count) : step(p % period), index(p / period % count) {}

  void advance(uint64_t period, uint64_t count) {
    if (++step == period) {
      step = 0;
      if (++index == count) index = 0;
    }
  }

  void advance_by(uint64_t k, uint64_t period, uint64_t count) {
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
};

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

// The tests of a position in a row of the given kind.
struct RowKind {
  bool head;
  bool second_to_last;
  bool last;

  RowKind(const PadNibbleFill& fill, uint64_t row)
      : head(row == 0), second_to_last(row == fill.row_count - 2), last(row == fill.row_count - 1) {}
  bool pads_some() const { return head || second_to_last || last; }
};

bool is_padded(const PadNibbleFill& fill, const RowKind& kind, uint64_t column, uint64_t lane) {
  if (kind.head && column < fill.head_limit && (lane == 0 || !fill.head_lane_zero_only)) return true;
  if (kind.second_to_last && column >= fill.tail_limit) return true;
  if (!kind.last) return false;
  const uint64_t slot = lane % 8;
  if (slot >= fill.last_row_limits.size()) {
    base::panic(fmt::format("pad fill of a fetch sequencer: lane {} has no last-row limit among {}", lane,
                            fill.last_row_limits.size()));
  }
  return column >= fill.last_row_limits[slot];
}

void write_nibble(const PadNibbleFill& fill, uint64_t p, std::span<uint8_t> output) {
  if (p / 2 >= output.size()) {
    base::panic(fmt::format("pad fill of a fetch sequencer: position {} is past the {} bytes", p, output.size()));
  }
  const auto nibble = static_cast<uint8_t>((fill.pad_pattern >> (4 * (p % 8))) & 0xF);
  uint8_t& byte = output[p / 2];
  byte =
      p % 2 == 0 ? static_cast<uint8_t>((byte & 0xF0) | nibble) : static_cast<uint8_t>((byte & 0x0F) | (nibble << 4));
}

}  // namespace

uint32_t repeated_pad_pattern(uint32_t value, uint64_t width) {
  switch (width) {
    case 1: return (value & 0xFU) * 0x11111111U;
    case 0:
    case 2: return (value & 0xFFU) * 0x01010101U;
    case 3:
    case 4: return (value & 0xFFFFU) * 0x00010001U;
    default: return value;
  }
}

void fill_pad_nibble(const PadNibbleFill& fill, uint64_t position, std::span<uint8_t> output) {
  check_divisors(fill);
  // Most rows pad nothing: the column and the lane are only found for the rows that do.
  const RowKind kind(fill, remainder(quotient(position, fill.row_period), fill.row_count));
  if (!kind.pads_some()) return;
  const uint64_t column = remainder(position, fill.row_length);
  const uint64_t lane = remainder(quotient(position, fill.lane_period), fill.lane_count);
  if (is_padded(fill, kind, column, lane)) write_nibble(fill, position, output);
}

void fill_pad_nibbles(const PadNibbleFill& fill, uint64_t first, uint64_t count, std::span<uint8_t> output) {
  check_divisors(fill);
  Place place(fill, first);
  uint64_t p = first;
  uint64_t left = count;
  // Row by row: a row that pads nothing is passed over at once.
  while (left != 0) {
    const uint64_t run = std::min(fill.row_period - place.row.step, left);
    const RowKind kind(fill, place.row.index);
    if (kind.pads_some()) {
      for (uint64_t i = 0; i < run; ++i, ++p) {
        if (is_padded(fill, kind, place.column, place.lane.index)) write_nibble(fill, p, output);
        if (++place.column == fill.row_length) place.column = 0;
        place.lane.advance(fill.lane_period, fill.lane_count);
      }
    } else {
      p += run;
      place.column = add_mod(place.column, run, fill.row_length);
      place.lane.advance_by(run, fill.lane_period, fill.lane_count);
    }
    place.row.advance_by(run, fill.row_period, fill.row_count);
    left -= run;
  }
}

}  // namespace npu_ir
