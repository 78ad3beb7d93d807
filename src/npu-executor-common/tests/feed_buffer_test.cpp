// The feed buffer: each row read through the shift register at the start its step's operation
// gives, the operations taken in turn.
#include "npu-executor-common/tu_stages/feed_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/testing/panic_message.h"
#include "kernel_tensors.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/operation_unit.h"

namespace npu_executor_common {
namespace {

using npu_ir::FeedBufferOperation;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedShape;
using testing::label_tag;

npu_config::Config feed_widths() {
  npu_config::Config config = npu_config::global_config();
  config.shift_register_width = 16;
  config.mac_width = 4;
  return config;
}

// Five rows h of four RawInt8 w, one window of four per row.
npu_ir::FeedBuffer five_rows(std::vector<FeedBufferOperation> operations) {
  npu_ir::FeedBuffer feed;
  feed.input_shape.in_slice_shape = TaggedShape{{{label_tag("h"), 5}}};
  feed.input_shape.tail_shape = TaggedShape{{{label_tag("w"), 4}}};
  feed.input_shape.tail_shape_alignment = 4;
  feed.element_type = ElementKind::RawInt8;
  feed.operations = std::move(operations);
  feed.sliding = npu_ir::Sliding{4, {1}, 1};
  return feed;
}

std::vector<uint8_t> fed_rows(const npu_ir::FeedBuffer& feed) {
  std::vector<uint8_t> rows(20);
  for (uint8_t i = 0; i < 20; ++i) rows[i] = static_cast<uint8_t>(10 * (i / 4) + i % 4 + 1);
  const auto result = calculate_feed_buffer(feed, IrBuffer::from_vec(std::move(rows)));
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return {};
  }
  const auto bytes = result->buffer.as_slice();
  return {bytes.begin(), bytes.end()};
}

TEST(FeedBufferStage, ShiftStepsTakeTheOperationsInTurn) {
  const npu_config::testing::ScopedConfigOverride configured(feed_widths());
  using npu_ir::feed_buffer_operation::Slice;
  using npu_ir::feed_buffer_operation::ZeroPadLeft;
  // A zero pad of 3 behind a lead of 7 starts at column 4: three zeros, then the row's first
  // element; a slice at 1 starts at the row's second element.
  EXPECT_EQ(fed_rows(five_rows({ZeroPadLeft{3}, Slice{1}})),
            (std::vector<uint8_t>{0, 0, 0, 1, 12, 13, 14, 0, 0, 0, 0, 21, 32, 33, 34, 0, 0, 0, 0, 41}));
  // A zero pad of 0 reads the row as it came.
  EXPECT_EQ(fed_rows(five_rows({ZeroPadLeft{0}})),
            (std::vector<uint8_t>{1, 2, 3, 4, 11, 12, 13, 14, 21, 22, 23, 24, 31, 32, 33, 34, 41, 42, 43, 44}));
}

TEST(FeedBufferStage, InputTransposeSwapsTheChannelBlocksOfEachRow) {
  // A MAC width of 8 RawInt8 gives channel blocks of 2 and lane groups of (8 / 2) / 2 = 2: a
  // row of four, split (1, 2, 2), reads back with its two blocks interleaved, in windows of 8.
  npu_config::Config config = feed_widths();
  config.mac_width = 8;
  const npu_config::testing::ScopedConfigOverride configured(config);
  npu_ir::FeedBuffer feed = five_rows({npu_ir::feed_buffer_operation::ZeroPadLeft{0}});
  feed.input_transpose = true;
  std::vector<uint8_t> expected;
  for (uint8_t h = 0; h < 5; ++h) {
    const uint8_t row = static_cast<uint8_t>(10 * h);
    expected.insert(expected.end(),
                    {uint8_t(row + 1), uint8_t(row + 3), uint8_t(row + 2), uint8_t(row + 4), 0, 0, 0, 0});
  }
  EXPECT_EQ(fed_rows(feed), expected);
  // Without the transpose the same windows hold the rows as they came.
  feed.input_transpose = false;
  const std::vector<uint8_t> plain = fed_rows(feed);
  ASSERT_GE(plain.size(), 4U);
  EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  feed.input_transpose = true;

  // Lane groups of 4 leave one block of 4 to split into channel blocks of 2: refused.
  config.mac_width = 16;
  const npu_config::testing::ScopedConfigOverride wider(config);
  const auto refused = calculate_feed_buffer(feed, IrBuffer::from_vec(std::vector<uint8_t>(20)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("split (axis_index: 0, inner_size: 2) is not valid on shape(", 0), 0U)
      << refused.error().message();
}

TEST(FeedBufferStage, TypesWithoutAFeedBufferWidthStop) {
  const npu_config::testing::ScopedConfigOverride configured(feed_widths());
  npu_ir::FeedBuffer feed = five_rows({npu_ir::feed_buffer_operation::ZeroPadLeft{0}});
  feed.element_type = ElementKind::Float16;
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)calculate_feed_buffer(feed, IrBuffer::from_vec(std::vector<uint8_t>(40))); }),
            "internal error: entered unreachable code: feed_buffer_width is not defined for Float16");
  // The input transpose has no channel block for RawInt9.
  feed.element_type = ElementKind::RawInt9;
  feed.input_transpose = true;
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)calculate_feed_buffer(feed, IrBuffer::from_vec(std::vector<uint8_t>(40))); }),
            "internal error: entered unreachable code");
}

TEST(FeedBufferStage, AZeroPadPastTheLeadPadStops) {
  const npu_config::testing::ScopedConfigOverride configured(feed_widths());
  using npu_ir::feed_buffer_operation::ZeroPadLeft;
  // A lead pad of 7: a zero pad of 8 or 9 would start a step's window before its padded row (of
  // 7 + 4 + 8 or 9, aligned to 4) and read the row before it.
  const struct {
    std::vector<FeedBufferOperation> operations;
    const char* message;
  } cases[] = {
      {{ZeroPadLeft{8}}, "cannot slice w/w=20:1 by -1..3"},
      {{ZeroPadLeft{0}, ZeroPadLeft{9}}, "cannot slice w/w=20:1 by -2..2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::testing::panic_message([&] {
                (void)calculate_feed_buffer(five_rows(c.operations), IrBuffer::from_vec(std::vector<uint8_t>(20)));
              }),
              c.message);
  }
  // A zero pad of the whole lead pad starts at the padded row's first column: all zeros.
  EXPECT_EQ(fed_rows(five_rows({ZeroPadLeft{7}})), std::vector<uint8_t>(20, 0));
}

// Rows of no element under a window of none leave a register of no length, by which the
// reading layout's strides cannot be divided.
TEST(FeedBufferStage, ARegisterOfNoLengthStops) {
  const npu_config::testing::ScopedConfigOverride configured(feed_widths());
  npu_ir::FeedBuffer feed = five_rows({npu_ir::feed_buffer_operation::ZeroPadLeft{0}});
  feed.input_shape.tail_shape = TaggedShape{{{label_tag("w"), 0}}};
  feed.sliding = npu_ir::Sliding{0, {}, 1};
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)calculate_feed_buffer(feed, IrBuffer::from_vec(std::vector<uint8_t>())); }),
            "attempt to calculate the remainder with a divisor of zero");
}

TEST(FeedBufferStage, AStreamShorterThanTheInputIsRefused) {
  const npu_config::testing::ScopedConfigOverride configured(feed_widths());
  // Five rows of four bytes, seven of them fetched.
  const auto refused = calculate_feed_buffer(five_rows({npu_ir::feed_buffer_operation::ZeroPadLeft{0}}),
                                             IrBuffer::from_vec(std::vector<uint8_t>(7)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "shape range(20) exceeds the buffer(7):\nShapeWithStride { shape: [5, 4], stride: [4, 1] }");
}

}  // namespace
}  // namespace npu_executor_common
