// The feed buffer's input width, its output shape cut into windows, frames and tilings, and
// its two small queries.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/debug.h"
#include "fetch_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir/tu_commands/feed_buffer_shape.h"
#include "npu-ir/tu_commands/operation_unit.h"

namespace npu_ir {
namespace {

using feed_buffer_operation::Slice;
using feed_buffer_operation::ZeroPadLeft;
using npu_config::testing::ScopedConfigOverride;
using npu_ir_common::ElementKind;

// Starts from the global configuration and changes just the two widths that the expected numbers
// below depend on. Tests install it through ScopedConfigOverride before calling the shape
// functions.
npu_config::Config feed_widths() {
  npu_config::Config config = npu_config::global_config();
  config.mac_width = 32;
  config.shift_register_width = 64;
  return config;
}

// Builds a buffer whose input has one tail axis, "x", of the given width. Tilings, channels,
// transpose and shift dimension keep their defaults, so a test sets those it needs afterwards.
FeedBuffer feed(uint64_t width, ElementKind kind, std::vector<FeedBufferOperation> operations, Sliding sliding) {
  FeedBuffer buffer;
  buffer.input_shape.tail_shape.inner.push_back({npu_ir_common::AxisTag::new_label("x"), width});
  // Alignment 1 adds no padding to the tail, so the input width is exactly `width`.
  buffer.input_shape.tail_shape_alignment = 1;
  buffer.element_type = kind;
  buffer.operations = std::move(operations);
  buffer.sliding = std::move(sliding);
  return buffer;
}

// Writes a space after each axis, the last one included, so expected strings end in a space and a
// part without axes gives an empty string.
std::string axes_of(const npu_ir_common::TaggedShape& part) {
  std::string text;
  for (const npu_ir_common::TaggedAxis& axis : part.inner) text += fmt::format("{}={} ", axis.tag, axis.size);
  return text;
}

TEST(FeedBufferShape, InputWidth) {
  const ScopedConfigOverride configured(feed_widths());
  // `expected` holds either the width as text or the error message, so one table covers results
  // and failures.
  struct Case {
    uint64_t width;
    std::vector<FeedBufferOperation> operations;
    Sliding sliding;
    std::string expected;
  };
  // With padding 60 + 8 = 68, yet 64, the shift register width, is expected. In the second row 30
  // - 4 + 2 = 28 rounds up to 32. In the third, 4 * 8 = 32 window starts at step 2 with windows of
  // 3 span 31 * 2 + 3 = 65, which neither configured width cuts down.
  const std::vector<Case> cases = {
      {60, {ZeroPadLeft{8}}, {1, {}, 1}, "64"},
      {30, {Slice{4}, ZeroPadLeft{2}}, {1, {}, 1}, "32"},
      {10, {Slice{0}}, {3, {4, 8}, 2}, "65"},
      {10, {Slice{11}}, {1, {}, 1}, "a slice at offset 11 of a width of 10"},
      {10, {}, {1, {}, 1}, "a feed buffer without operations"},
  };
  for (const Case& c : cases) {
    const auto width = input_width(feed(c.width, ElementKind::RawInt8, c.operations, c.sliding));
    EXPECT_EQ(width ? std::to_string(*width) : width.error().message(), c.expected);
  }
}

TEST(FeedBufferShape, WindowsFramesAndTilings) {
  const ScopedConfigOverride configured(feed_widths());
  // Width 34 is exactly what the windows need: 4 * 8 = 32 starts at step 1 and a window of 3 reach
  // 31 + 3 = 34 elements.
  const auto shape = output_shape(feed(34, ElementKind::Bfloat16, {Slice{0}}, {3, {4, 8}, 1}));
  ASSERT_TRUE(shape) << shape.error().long_form();
  EXPECT_EQ(axes_of(shape->in_slice_shape), "x/f/o=4 x/f/i=8 ");
  EXPECT_EQ(axes_of(shape->tail_shape), "x/w=3 ");
  // The alignment counts elements: 32 bytes hold 16 two-byte Bfloat16 values. The RawInt8 buffer
  // below gets 32.
  EXPECT_EQ(shape->tail_shape_alignment, 16u);

  FeedBuffer tiled = feed(34, ElementKind::RawInt8, {Slice{0}}, {3, {}, 2});
  tiled.tilings = {5};
  const auto strided = strided_output_shape(tiled);
  ASSERT_TRUE(strided) << strided.error().long_form();
  // Stops the test here if an axis is absent, since the lines below index both.
  ASSERT_EQ(strided->in_slice_shape.axes.size(), 2u);
  // No frame sizes keep the first window start; the tiling repeats with stride 0.
  EXPECT_EQ(strided->in_slice_shape.axes[0].size, 1u);
  // The window start axis carries the sliding step as its stride even though its size is 1.
  EXPECT_EQ(strided->in_slice_shape.axes[0].stride, 2);
  EXPECT_EQ(strided->in_slice_shape.axes[1].size, 5u);
  EXPECT_EQ(strided->in_slice_shape.axes[1].stride, 0);
  EXPECT_EQ(strided->tail_shape_alignment, 32u);

  // A step of 0 and a frame size of 0 are both refused with an error instead of giving an empty
  // shape.
  const auto no_step = output_shape(feed(34, ElementKind::RawInt8, {Slice{0}}, {3, {4}, 0}));
  ASSERT_FALSE(no_step);
  const auto no_frame = output_shape(feed(34, ElementKind::RawInt8, {Slice{0}}, {3, {0}, 1}));
  ASSERT_FALSE(no_frame);
  // rfind with position 0 matches only at the start, so this checks the message's prefix and
  // leaves the rest free.
  EXPECT_EQ(no_frame.error().message().rfind("cannot slice ", 0), 0u) << no_frame.error().message();
}

// The frame and window axes keep the kind of the input axis's tag: a strided label stays
// strided, and its frame cut then scales the outer label stride.
TEST(FeedBufferShape, WindowAxesKeepTheTagKind) {
  const ScopedConfigOverride configured(feed_widths());
  using npu_ir_common::AxisTag;
  using npu_ir_common::AxisTagLabel;
  struct Case {
    AxisTag tag;
    std::string in_slice;
    std::string tail;
  };
  // A stride label shows the scaling in numbers: the inner 8 frames keep the input stride and the
  // outer 4 take 8 times it, so stride 2 gives 2 and 16. A plain label gets the o and i suffixes
  // instead, and an empty tag stays empty on each axis.
  const std::vector<Case> cases = {
      {AxisTag::new_label("x"), "x/f/o=4 x/f/i=8 ", "x/w=3 "},
      {AxisTag::label_stride(AxisTagLabel::owned("x"), 1), "x/f_8=4 x/f_1=8 ", "x/w_1=3 "},
      {AxisTag::label_stride(AxisTagLabel::owned("x"), 2), "x/f_16=4 x/f_2=8 ", "x/w_2=3 "},
      {AxisTag{}, "None=4 None=8 ", "None=3 "},
  };
  for (const Case& c : cases) {
    FeedBuffer buffer = feed(34, ElementKind::Bfloat16, {Slice{0}}, {3, {4, 8}, 1});
    // Replaces the tag that feed() gave the single input axis; size and sliding stay the same for
    // each row.
    buffer.input_shape.tail_shape.inner.back().tag = c.tag;
    const auto shape = output_shape(buffer);
    ASSERT_TRUE(shape) << shape.error().long_form();
    EXPECT_EQ(axes_of(shape->in_slice_shape), c.in_slice) << fmt::format("{}", c.tag);
    EXPECT_EQ(axes_of(shape->tail_shape), c.tail) << fmt::format("{}", c.tag);
  }
}

TEST(FeedBufferShape, DebugFormShowsTheComputedOutputShape) {
  const ScopedConfigOverride configured(feed_widths());
  FeedBuffer buffer = feed(34, ElementKind::Bfloat16, {Slice{0}}, {3, {4, 8}, 1});
  buffer.initial_shift_dim = 2;
  const std::string text = base::debug_string(buffer);
  // Compares the whole text, so adding, renaming or reordering a printed field needs a change
  // here.
  EXPECT_EQ(text,
            "FeedBuffer { input_shape: [] | [] | [] | [] | [x=34](1), element_type: Bfloat16, operations: [Slice { "
            "offset: 0 }], sliding: Sliding { window_size: 3, frame_sizes: [4, 8], step: 1 }, tilings: [], "
            "num_channels: 1, input_transpose: false, output_shape: [] | [] | [] | [x/f/o=4, x/f/i=8] | [x/w=3](16), "
            "initial_shift_dim: Some(2) }");
  // Only the sliding changes, yet the printed output shape does too, so it is worked out while
  // printing. A step of 0 has no output shape, and the text then holds a bracketed note in its
  // place.
  buffer.sliding.step = 0;
  EXPECT_NE(base::debug_string(buffer).find("output_shape: <"), std::string::npos);
}

TEST(FeedBufferShape, ExtraAxesAndTransposeFactor) {
  // Two frame sizes and the one tiling below make 3 extra axes. The count depends on how many
  // entries there are, not on their sizes.
  FeedBuffer buffer = feed(8, ElementKind::RawInt8, {Slice{0}}, {1, {2, 2}, 1});
  buffer.tilings = {3};
  EXPECT_EQ(*extra_axis_count(buffer), 3u);
  // 254 tilings and 2 frame sizes make 256, one above the limit of 255.
  buffer.tilings.assign(254, 1);
  EXPECT_EQ(extra_axis_count(buffer).error().message(),
            "a feed buffer of 254 tilings and 2 frame sizes adds more than 255 axes");
  // The factor depends on the element type: 2 for quantized int8, 4 for DoubleInt4. A type without
  // a factor, such as Float32, comes back as an error value, so the caller can still handle it.
  EXPECT_EQ(*transpose_factor(*npu_ir_common::ElementType::int8_with_zero_point_and_scale(0, 1.0)), 2u);
  EXPECT_EQ(*transpose_factor(npu_ir_common::ElementType(ElementKind::DoubleInt4, {})), 4u);
  EXPECT_EQ(transpose_factor(ElementKind::Float32).error().message(), "internal error: entered unreachable code");
}

}  // namespace
}  // namespace npu_ir
