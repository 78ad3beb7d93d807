// The pad fill of 4-bit positions of a fetch sequencer's output.
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "base/testing/panic_message.h"
#include "npu-ir/tu_commands/pad_nibble_fill.h"

namespace npu_ir {
namespace {

// Rows of 4 positions, 3 rows, one lane per position in 4 lanes; every limit keeps nothing.
PadNibbleFill rows_of_four() {
  return {.row_period = 4,
          .row_count = 3,
          .row_length = 4,
          .lane_period = 1,
          .lane_count = 4,
          .tail_limit = 4,
          .last_row_limits = std::vector<uint64_t>(8, 4),
          .pad_pattern = 0x99999999};
}

std::vector<uint8_t> filled(const PadNibbleFill& fill, std::vector<uint64_t> positions) {
  std::vector<uint8_t> out(6, 0x00);
  for (const uint64_t p : positions) fill_pad_nibble(fill, p, out);
  return out;
}

TEST(PadNibbleFill, OneHalfOfTheByte) {
  PadNibbleFill fill = rows_of_four();
  fill.head_limit = 4;
  std::vector<uint8_t> out(2, 0x33);
  fill_pad_nibble(fill, 1, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x93, 0x33}));
  fill_pad_nibble(fill, 2, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x93, 0x39}));
}

TEST(PadNibbleFill, HeadOnLaneZeroOnly) {
  PadNibbleFill fill = rows_of_four();
  fill.head_limit = 4;
  EXPECT_EQ(filled(fill, {3}), (std::vector<uint8_t>{0, 0x90, 0, 0, 0, 0}));
  fill.head_lane_zero_only = true;
  EXPECT_EQ(filled(fill, {0, 3}), (std::vector<uint8_t>{0x09, 0, 0, 0, 0, 0}));
}

TEST(PadNibbleFill, LastRowFromTheLaneLimit) {
  PadNibbleFill fill = rows_of_four();
  fill.last_row_limits = {4, 4, 2, 4, 4, 4, 4, 4};
  // Positions 9 and 10 of the last row are lanes 1 and 2, columns 1 and 2: the limit's column
  // is padded, one column less is not.
  EXPECT_EQ(filled(fill, {9, 10}), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0x09}));
  fill.last_row_limits[2] = 3;
  fill.last_row_limits[1] = 1;
  EXPECT_EQ(filled(fill, {9, 10}), (std::vector<uint8_t>{0, 0, 0, 0, 0x90, 0}));
  fill.tail_limit = 3;
  // Row 1 is the second-to-last: columns from 3 on.
  EXPECT_EQ(filled(fill, {6, 7}), (std::vector<uint8_t>{0, 0, 0, 0x90, 0, 0}));
}

TEST(PadNibbleFill, PatternBitsByPosition) {
  PadNibbleFill fill = rows_of_four();
  fill.head_limit = 4;
  fill.pad_pattern = 0xA5A5A5A5;
  EXPECT_EQ(filled(fill, {0, 1, 2, 3}), (std::vector<uint8_t>{0xA5, 0xA5, 0, 0, 0, 0}));
  // The range form agrees position by position.
  std::vector<uint8_t> walked(6, 0);
  fill.tail_limit = 1;
  fill.last_row_limits = {0, 3, 2, 1, 0, 0, 0, 0};
  fill_pad_nibbles(fill, 0, 12, walked);
  EXPECT_EQ(walked, filled(fill, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(PadNibbleFill, PatternOfTheValueByWidth) {
  // (value, width in 4-bit units, pattern)
  const std::vector<std::tuple<uint32_t, uint64_t, uint32_t>> patterns = {
      {0x9, 1, 0x99999999},   {0xF9, 1, 0x99999999},       {0xA5, 2, 0xA5A5A5A5},       {0x1A5, 0, 0xA5A5A5A5},
      {0x1FF, 3, 0x01FF01FF}, {0xFFFFFFF0, 4, 0xFFF0FFF0}, {0x12345678, 8, 0x12345678},
  };
  for (const auto& [value, width, pattern] : patterns) EXPECT_EQ(repeated_pad_pattern(value, width), pattern) << value;
  // A 1-wide value pads with its 4 bits everywhere; a byte puts its low half at even positions.
  PadNibbleFill fill = rows_of_four();
  fill.head_limit = 4;
  fill.pad_pattern = repeated_pad_pattern(0x9, 1);
  EXPECT_EQ(filled(fill, {0, 1, 2, 3}), (std::vector<uint8_t>{0x99, 0x99, 0, 0, 0, 0}));
  fill.pad_pattern = repeated_pad_pattern(0xA5, 2);
  EXPECT_EQ(filled(fill, {0, 1, 2, 3}), (std::vector<uint8_t>{0xA5, 0xA5, 0, 0, 0, 0}));
}

// Periods, counts and lengths that are no powers of two, where one position is found by
// division and the range form steps its counters.
TEST(PadNibbleFill, EachPositionAsTheRangeFormFillsIt) {
  // row period, count and length, lane period and count, head limit and lane-0 flag, tail
  // limit, last-row limits, pattern
  const PadNibbleFill cases[] = {
      {6, 5, 5, 3, 3, 3, false, 2, {1, 4, 2}, 0x87654321},
      {7, 2, 7, 2, 5, 4, true, 5, {0, 1, 2, 3, 4, 5, 6, 7}, 0xFEDCBA98},
      {3, 1, 4, 5, 9, 2, false, 0, {3, 1, 0, 2, 3, 1, 0, 2}, 0x13579BDF},
  };
  for (const PadNibbleFill& fill : cases) {
    std::vector<uint8_t> each(50, 0x00);
    for (uint64_t p = 7; p < 97; ++p) fill_pad_nibble(fill, p, each);
    std::vector<uint8_t> walked(50, 0x00);
    fill_pad_nibbles(fill, 7, 90, walked);
    EXPECT_EQ(each, walked) << fill.row_period;
    EXPECT_NE(each, std::vector<uint8_t>(50, 0x00));
    // A cursor over the call sequence: stepping, jumping back and ahead.
    std::vector<uint8_t> stepped(50, 0x00);
    std::vector<uint8_t> alone(50, 0x00);
    PadNibbleCursor cursor(fill);
    for (const uint64_t p : {7, 8, 9, 30, 31, 8, 9, 10, 96, 95, 94}) {
      fill_pad_nibble(cursor, p, stepped);
      fill_pad_nibble(fill, p, alone);
    }
    EXPECT_EQ(stepped, alone) << fill.row_period;
    for (uint64_t p = 11; p < 97; ++p) fill_pad_nibble(cursor, p, stepped);
    EXPECT_EQ(stepped, walked) << fill.row_period;
  }
}

TEST(PadNibbleFill, BrokenInvariantsStop) {
  PadNibbleFill fill = rows_of_four();
  fill.lane_count = 0;
  std::vector<uint8_t> out(6);
  EXPECT_EQ(base::testing::panic_message([&] { fill_pad_nibble(fill, 0, out); }),
            "pad fill of a fetch sequencer: row_period 4, row_count 3, row_length 4, lane_period 1 and lane_count 0 "
            "must be positive");
  EXPECT_EQ(base::testing::panic_message([&] { PadNibbleCursor{fill}; }),
            "pad fill of a fetch sequencer: row_period 4, row_count 3, row_length 4, lane_period 1 and lane_count 0 "
            "must be positive");
  fill = rows_of_four();
  fill.last_row_limits = {0};
  EXPECT_EQ(base::testing::panic_message([&] { fill_pad_nibble(fill, 9, out); }),
            "pad fill of a fetch sequencer: lane 1 has no last-row limit among 1");
  fill.head_limit = 4;
  EXPECT_EQ(base::testing::panic_message([&] { fill_pad_nibble(fill, 12, out); }),
            "pad fill of a fetch sequencer: position 12 is past the 6 bytes");
}

}  // namespace
}  // namespace npu_ir
