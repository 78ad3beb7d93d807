// The pad fill of a fetch sequencer's output in 4-bit positions: position p is the low half
// of byte p / 2 when p is even, its high half when odd. A position is padded in the first row
// below the head limit (on lane 0 only, or on every lane), in the second-to-last row from the
// tail limit on, and in the last row from the limit of its lane (mod 8) on; a padded position
// takes the 4 bits of the pad pattern at 4 * (p mod 8).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace npu_ir {

struct PadNibbleFill {
  uint64_t row_period = 1;  // row = (p / row_period) mod row_count
  uint64_t row_count = 1;
  uint64_t row_length = 1;   // column = p mod row_length
  uint64_t lane_period = 1;  // lane = (p / lane_period) mod lane_count
  uint64_t lane_count = 1;
  uint64_t head_limit = 0;
  bool head_lane_zero_only = false;
  uint64_t tail_limit = 0;
  std::vector<uint64_t> last_row_limits;
  uint32_t pad_pattern = 0;
};

// The pad value repeated across a word for a pad of `width` 4-bit units: the low 4 bits eight
// times for 1, the low byte four times for 0 and 2, the low 16 bits twice for 3 and 4, else
// the value itself. A 9- or 5-bit value comes sign-extended.
uint32_t repeated_pad_pattern(uint32_t value, uint64_t width);

namespace pad_fill_detail {

// The stops of broken invariants of the caller, out of line.
[[noreturn]] void stop_for_divisors(uint64_t row_period, uint64_t row_count, uint64_t row_length, uint64_t lane_period,
                                    uint64_t lane_count);
[[noreturn]] void stop_for_lane(uint64_t lane, std::size_t limits);
[[noreturn]] void stop_past_output(uint64_t position, std::size_t bytes);

inline void check_divisors(const PadNibbleFill& fill) {
  if (fill.row_period == 0 || fill.row_count == 0 || fill.row_length == 0 || fill.lane_period == 0 ||
      fill.lane_count == 0) {
    stop_for_divisors(fill.row_period, fill.row_count, fill.row_length, fill.lane_period, fill.lane_count);
  }
}

// p / divisor and p mod divisor of a positive divisor, by shift and mask for a power of two.
inline bool is_power_of_two(uint64_t divisor) { return (divisor & (divisor - 1)) == 0; }
inline uint64_t quotient(uint64_t p, uint64_t divisor) {
  return is_power_of_two(divisor) ? p >> std::countr_zero(divisor) : p / divisor;
}
inline uint64_t remainder(uint64_t p, uint64_t divisor) {
  return is_power_of_two(divisor) ? p & (divisor - 1) : p % divisor;
}

// A counter of positions within a period (`step`) and of periods modulo `count` (`index`).
struct Cycle {
  uint64_t step = 0;
  uint64_t index = 0;

  Cycle() = default;
  Cycle(uint64_t p, uint64_t period, uint64_t count) : step(p % period), index(p / period % count) {}

  void advance(uint64_t period, uint64_t count) {
    if (++step == period) {
      step = 0;
      if (++index == count) index = 0;
    }
  }
  void advance_by(uint64_t k, uint64_t period, uint64_t count);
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

inline bool is_padded(const PadNibbleFill& fill, const RowKind& kind, uint64_t column, uint64_t lane) {
  if (kind.head && column < fill.head_limit && (lane == 0 || !fill.head_lane_zero_only)) return true;
  if (kind.second_to_last && column >= fill.tail_limit) return true;
  if (!kind.last) return false;
  const uint64_t slot = lane % 8;
  if (slot >= fill.last_row_limits.size()) stop_for_lane(lane, fill.last_row_limits.size());
  return column >= fill.last_row_limits[slot];
}

inline void write_nibble(const PadNibbleFill& fill, uint64_t p, std::span<uint8_t> output) {
  if (p / 2 >= output.size()) stop_past_output(p, output.size());
  const auto nibble = static_cast<uint8_t>((fill.pad_pattern >> (4 * (p % 8))) & 0xF);
  uint8_t& byte = output[p / 2];
  byte =
      p % 2 == 0 ? static_cast<uint8_t>((byte & 0xF0) | nibble) : static_cast<uint8_t>((byte & 0x0F) | (nibble << 4));
}

}  // namespace pad_fill_detail

// Pads position `position` of `output` when it falls into a padded region. Broken invariants
// of the caller stop: a period, count or length of 0, a last-row lane without a limit, a
// padded position past the output. Inline, for the callers that step through every position.
inline void fill_pad_nibble(const PadNibbleFill& fill, uint64_t position, std::span<uint8_t> output) {
  namespace detail = pad_fill_detail;
  detail::check_divisors(fill);
  // Most rows pad nothing: the column and the lane are only found for the rows that do.
  const detail::RowKind kind(fill, detail::remainder(detail::quotient(position, fill.row_period), fill.row_count));
  if (!kind.pads_some()) return;
  const uint64_t column = detail::remainder(position, fill.row_length);
  const uint64_t lane = detail::remainder(detail::quotient(position, fill.lane_period), fill.lane_count);
  if (detail::is_padded(fill, kind, column, lane)) detail::write_nibble(fill, position, output);
}

// The per-position step of one call sequence, whose parameters stay fixed and outlive it: the
// checks of the periods and counts are made once, when it is made (the same stops), and it
// keeps the place of the position after the last one it filled, so that a caller stepping
// through consecutive positions divides only when a row that pads begins. Any other position
// is placed afresh. The same result as the function above, position by position.
class PadNibbleCursor {
 public:
  // Inline, like the step: a cursor whose address stays with its caller lives in registers.
  explicit PadNibbleCursor(const PadNibbleFill& fill) : fill_(fill) { pad_fill_detail::check_divisors(fill); }

 private:
  friend void fill_pad_nibble(PadNibbleCursor& cursor, uint64_t position, std::span<uint8_t> output);

  void place(uint64_t position) {
    row_ = pad_fill_detail::Cycle(position, fill_.row_period, fill_.row_count);
    place_in_row(position);
  }
  // The column and lane, found only in a row that pads.
  void place_in_row(uint64_t position) {
    pads_ = pad_fill_detail::RowKind(fill_, row_.index).pads_some();
    if (pads_) {
      column_ = position % fill_.row_length;
      lane_ = pad_fill_detail::Cycle(position, fill_.lane_period, fill_.lane_count);
    }
    next_ = position;
    placed_ = true;
  }

  const PadNibbleFill& fill_;
  bool placed_ = false;
  bool pads_ = false;
  uint64_t next_ = 0;
  pad_fill_detail::Cycle row_;
  uint64_t column_ = 0;
  pad_fill_detail::Cycle lane_;
};

inline void fill_pad_nibble(PadNibbleCursor& cursor, uint64_t position, std::span<uint8_t> output) {
  namespace detail = pad_fill_detail;
  if (!cursor.placed_ || position != cursor.next_) cursor.place(position);
  const PadNibbleFill& fill = cursor.fill_;
  if (cursor.pads_) {
    const detail::RowKind kind(fill, cursor.row_.index);
    if (detail::is_padded(fill, kind, cursor.column_, cursor.lane_.index)) detail::write_nibble(fill, position, output);
    if (++cursor.column_ == fill.row_length) cursor.column_ = 0;
    cursor.lane_.advance(fill.lane_period, fill.lane_count);
  }
  // The next position's place; past the last position there is none.
  const uint64_t next = position + 1;
  const uint64_t row = cursor.row_.index;
  cursor.row_.advance(fill.row_period, fill.row_count);
  if (cursor.row_.index != row) {
    cursor.place_in_row(next);
  } else {
    cursor.next_ = next;
  }
  cursor.placed_ = next != 0;
}

// The same for the positions first .. first + count - 1, stepping the row, column and lane
// along instead of dividing for each.
void fill_pad_nibbles(const PadNibbleFill& fill, uint64_t first, uint64_t count, std::span<uint8_t> output);

}  // namespace npu_ir
