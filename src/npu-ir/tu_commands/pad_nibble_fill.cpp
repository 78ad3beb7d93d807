#include "npu-ir/tu_commands/pad_nibble_fill.h"

#include <fmt/format.h>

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

// Where a position lies; the counters step with it.
struct Place {
  uint64_t row_step;  // p mod row_period
  uint64_t row;
  uint64_t column;
  uint64_t lane_step;  // p mod lane_period
  uint64_t lane;

  Place(const PadNibbleFill& fill, uint64_t p)
      : row_step(p % fill.row_period),
        row(p / fill.row_period % fill.row_count),
        column(p % fill.row_length),
        lane_step(p % fill.lane_period),
        lane(p / fill.lane_period % fill.lane_count) {}

  void advance(const PadNibbleFill& fill) {
    if (++column == fill.row_length) column = 0;
    if (++row_step == fill.row_period) {
      row_step = 0;
      if (++row == fill.row_count) row = 0;
    }
    if (++lane_step == fill.lane_period) {
      lane_step = 0;
      if (++lane == fill.lane_count) lane = 0;
    }
  }
};

bool is_padded(const PadNibbleFill& fill, const Place& place) {
  if (place.row == 0 && place.column < fill.head_limit && (place.lane == 0 || !fill.head_lane_zero_only)) return true;
  if (place.row == fill.row_count - 2 && place.column >= fill.tail_limit) return true;
  if (place.row != fill.row_count - 1) return false;
  const uint64_t slot = place.lane % 8;
  if (slot >= fill.last_row_limits.size()) {
    base::panic(fmt::format("pad fill of a fetch sequencer: lane {} has no last-row limit among {}", place.lane,
                            fill.last_row_limits.size()));
  }
  return place.column >= fill.last_row_limits[slot];
}

void write_nibble(const PadNibbleFill& fill, uint64_t p, std::span<uint8_t> output) {
  if (p / 2 >= output.size()) {
    base::panic(fmt::format("pad fill of a fetch sequencer: position {} is past the {} bytes", p, output.size()));
  }
  const auto nibble = static_cast<uint8_t>((fill.pad_pattern >> (4 * (p % 8))) & 0xF);
  uint8_t& byte = output[p / 2];
  byte = p % 2 == 0 ? static_cast<uint8_t>((byte & 0xF0) | nibble) : static_cast<uint8_t>((byte & 0x0F) | (nibble << 4));
}

}  // namespace

void fill_pad_nibble(const PadNibbleFill& fill, uint64_t position, std::span<uint8_t> output) {
  check_divisors(fill);
  if (is_padded(fill, Place(fill, position))) write_nibble(fill, position, output);
}

void fill_pad_nibbles(const PadNibbleFill& fill, uint64_t first, uint64_t count, std::span<uint8_t> output) {
  check_divisors(fill);
  Place place(fill, first);
  for (uint64_t p = first; p != first + count; ++p, place.advance(fill)) {
    if (is_padded(fill, place)) write_nibble(fill, p, output);
  }
}

}  // namespace npu_ir
