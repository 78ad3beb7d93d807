// The pad fill of a fetch sequencer's output in 4-bit positions: position p is the low half
// of byte p / 2 when p is even, its high half when odd. A position is padded in the first row
// below the head limit (on lane 0 only, or on every lane), in the second-to-last row from the
// tail limit on, and in the last row from the limit of its lane (mod 8) on; a padded position
// takes the 4 bits of the pad pattern at 4 * (p mod 8).
#pragma once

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

// Pads position `position` of `output` when it falls into a padded region. Broken invariants
// of the caller stop: a period, count or length of 0, a last-row lane without a limit, a
// padded position past the output.
void fill_pad_nibble(const PadNibbleFill& fill, uint64_t position, std::span<uint8_t> output);

// The same for the positions first .. first + count - 1, stepping the row, column and lane
// along instead of dividing for each.
void fill_pad_nibbles(const PadNibbleFill& fill, uint64_t first, uint64_t count, std::span<uint8_t> output);

}  // namespace npu_ir
