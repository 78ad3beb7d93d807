// The target shape and the loop levels of an address sequencer, and the element widths of the
// tensor unit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/debug.h"
#include "fetch_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/element_widths.h"

namespace npu_ir {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::NoneTag;
using npu_ir_common::StridedAxis;
using testing::labelled;
using testing::sequencer;

// Gives the levels as text, or the error message on failure, so one comparison serves both
// outcomes. The plus sign is literal, which is why a negative base offset prints as "+-1". An
// empty keep list asks for no axis to stay a level.
std::string entries_text(const Sequencer& s, std::vector<npu_ir_common::AxisSelector> keep = {}) {
  const auto entries = s.entries(keep);
  if (!entries) return entries.error().message();
  return fmt::format("{} +{} covers {}", fmt::join(entries->entries, ", "), entries->base_offset,
                     entries->innermost_axis_count);
}

// The shape is derived on each call and can fail; the message then takes the place of the shape,
// as in entries_text.
std::string target_text(const Sequencer& s) {
  const auto target = s.target_shape();
  return target ? fmt::format("{}", *target) : target.error().message();
}

// Each entry reads axis=size:stride in bytes, and "covers" counts the innermost projection axes
// folded into the final None run. With a 3:5 and b 5:1, the stride 5 continues the run of 5, so
// both merge into 15 elements, which alignment 8 rounds up to 16. With a 2:3 and b 4:1, the stride
// 3 does not continue the run of 4, so a stays a level; as Float32 its stride becomes 3 * 4 = 12
// bytes, the run 4 * 4 = 16 and the base offset 2 * 4 = 8.
TEST(SequencerEntries, SplitsTheTailAndMakesItOneRun) {
  const struct {
    Sequencer sequencer;
    std::vector<npu_ir_common::AxisSelector> keep;
    std::string target;
    std::string entries;
  } cases[] = {
      {sequencer({}, 8), {}, "[] | [] | [] | [] | [](8)", "None=8:1 +0 covers 0"},
      // An innermost stride other than 1 leaves no tail: the run is the alignment.
      {sequencer({{labelled("a"), 3, 2}}, 8), {}, "[] | [] | [] | [a_1=3] | [](8)", "a_1=3:2, None=8:1 +0 covers 0"},
      // The outer stride 8 is a multiple of 8, so the tail stops; with 16 it grows.
      {sequencer({{labelled("a"), 4, 8}, {labelled("b"), 8, 1}}, 8),
       {},
       "[] | [] | [] | [a_1=4] | [b_1=8](8)",
       "a_1=4:8, None=8:1 +0 covers 1"},
      {sequencer({{labelled("a"), 4, 8}, {labelled("b"), 8, 1}}, 16),
       {},
       "[] | [] | [] | [] | [a_1=4, b_1=8](16)",
       "None=32:1 +0 covers 2"},
      {sequencer({{labelled("a"), 3, 5}, {labelled("b"), 5, 1}}, 8),
       {},
       "[] | [] | [] | [] | [a_1=3, b_1=5](8)",
       "None=16:1 +0 covers 2"},
      // A kept tail axis stays a level: the size-1 axis is dropped, the run covers it.
      {sequencer({{labelled("a"), 4, 8}, {labelled("b"), 8, 1}, {labelled("c"), 1, 1}}, 16),
       {npu_ir_common::IndexSelector{0}},
       "[] | [] | [] | [] | [a_1=4, b_1=8, c_1=1](16)",
       "a_1=4:8, None=8:1 +0 covers 2"},
      {sequencer({{labelled("a"), 4, 8}, {labelled("b"), 8, 1}, {labelled("c"), 1, 1}}, 16),
       {},
       "[] | [] | [] | [] | [a_1=4, b_1=8, c_1=1](16)",
       "None=32:1 +0 covers 3"},
      // Kept in-slice axes are levels anyway.
      {sequencer({{labelled("a"), 4, 8}, {labelled("b"), 8, 1}}, 8),
       {npu_ir_common::TagSelector{labelled("a")}},
       "[] | [] | [] | [a_1=4] | [b_1=8](8)",
       "a_1=4:8, None=8:1 +0 covers 1"},
      // Bytes of 4-bit elements truncate toward zero; a run of 5 takes 3 bytes.
      {sequencer({{labelled("a"), 2, 3}, {labelled("b"), 2, -3}, {labelled("c"), 5, 1}}, 5, ElementKind::RawInt4, -3),
       {},
       "[] | [] | [] | [a_1=2, b_1=2] | [c_1=5](5)",
       "a_1=2:1, b_1=2:-1, None=3:1 +-1 covers 1"},
      {sequencer({{labelled("a"), 2, 3}, {labelled("b"), 4, 1}}, 2, ElementKind::Float32, 2),
       {},
       "[] | [] | [] | [a_1=2] | [b_1=4](2)",
       "a_1=2:12, None=16:1 +8 covers 1"},
  };
  // The target shape is compared as well as the entries, because keeping an axis changes only the
  // entries: the two rows with a, b and c share one target but give runs of 8 and 32.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    EXPECT_EQ(target_text(c.sequencer), c.target);
    EXPECT_EQ(entries_text(c.sequencer, c.keep), c.entries);
  }
}

// Failures come back as messages, for a bad alignment, a selector that matches no axis, a tail
// axis of size 0, a byte stride that overflows, an element type without a single width, and a
// configuration that disagrees with the source shape.
TEST(SequencerEntries, RefusesWhatHasNoLevels) {
  EXPECT_EQ(entries_text(sequencer({{labelled("a"), 2, 1}, {labelled("b"), 4, 1}}, 0)),
            "target_tail_shape_alignment of a sequencer should be positive");
  EXPECT_EQ(target_text(sequencer({{labelled("a"), 2, 1}}, 0)),
            "target_tail_shape_alignment of a sequencer should be positive");
  // This sequencer is built under the unchanged configuration, so its source shape is for 1 chip.
  // The last expectation of the test relies on that.
  const Sequencer two = sequencer({{labelled("a"), 4, 8}, {labelled("b"), 8, 1}}, 16);
  EXPECT_EQ(entries_text(two, {npu_ir_common::TagSelector{labelled("x")}}),
            "Tag(LabelStride { label: AxisTagLabel { inner: \"x\" }, stride: 1 }) names no axis of the projection "
            "[a_1=4:8, b_1=8:1]");
  EXPECT_EQ(entries_text(two, {npu_ir_common::AfterLastSelector{}}),
            "AfterLast names no axis of the projection [a_1=4:8, b_1=8:1]");
  EXPECT_EQ(
      entries_text(sequencer({{labelled("a"), 4, 0}, {labelled("b"), 0, 1}}, 16), {npu_ir_common::IndexSelector{1}}),
      "a tail axis of the projection has size 0");
  // The stride alone fits 64 bits, but its size in bits, huge * 32, does not, so the conversion to
  // bytes is refused instead of wrapping.
  const int64_t huge = std::numeric_limits<int64_t>::max() / 2;
  EXPECT_EQ(entries_text(sequencer({{labelled("a"), 2, huge}, {labelled("b"), 4, 1}}, 4, ElementKind::Float32)),
            fmt::format("{} elements of 32 bits do not fit 64 bits", huge));
  EXPECT_EQ(entries_text(sequencer({}, 8, ElementKind::RawInt9)), "RawInt9 has no single width in bits");
  // The override works on a copy of the global configuration and is held by a named object until
  // the test ends. Anything added below it would run with two chips, so the checks that need the
  // plain configuration stand above.
  npu_config::Config two_chips = npu_config::global_config();
  two_chips.num_chips = 2;
  const npu_config::testing::ScopedConfigOverride configured(two_chips);
  EXPECT_EQ(target_text(two),
            "the source shape spreads over 1 chips of 1 clusters, the configuration has 2 chips of 1 clusters");
}

// The target shape is worked out while rendering. When that fails, as with alignment 0, the error
// text appears in angle brackets in its place and the other fields still print, so a sequencer
// that has no levels can still be shown in a debug string.
TEST(SequencerEntries, TheRenderingShowsTheTargetShape) {
  EXPECT_EQ(base::debug_string(sequencer({{labelled("a"), 4, 8}, {labelled("b"), 8, 1}}, 16)),
            "Sequencer { source_shape: [] | [] | [] | [] | [](16), element_type: RawInt8, target_shape: [] | [] | "
            "[] | [] | [a_1=4, b_1=8](16), target_tail_shape_alignment: 16, projection: 0:[a_1=4:8, b_1=8:1] }");
  EXPECT_EQ(base::debug_string(sequencer({}, 0)),
            "Sequencer { source_shape: [] | [] | [] | [] | [](0), element_type: RawInt8, target_shape: "
            "<target_tail_shape_alignment of a sequencer should be positive>, target_tail_shape_alignment: 0, "
            "projection: 0:[] }");
}

// The widths scale with the configured ones. With mac_width 63, Bfloat16 gets half, truncated to
// 31, RawInt9 the full 63 and RawInt5 double, 126. With shift_register_width 96, RawInt4 gets 192
// and Float8e5m2 gets 96. Each lane offset range checked here pairs 1 - n with n, as -7 with 8.
TEST(ElementWidths, ByElementType) {
  npu_config::Config config = npu_config::global_config();
  config.mac_width = 63;
  config.shift_register_width = 96;
  const npu_config::testing::ScopedConfigOverride configured(config);
  EXPECT_EQ(*mac_width(ElementKind::Bfloat16), 31u);
  EXPECT_EQ(*mac_width(ElementKind::RawInt9), 63u);
  EXPECT_EQ(*mac_width(ElementKind::RawInt5), 126u);
  EXPECT_EQ(*feed_buffer_width(ElementKind::RawInt4), 192u);
  EXPECT_EQ(*feed_buffer_width(ElementKind::Float8e5m2), 96u);
  EXPECT_EQ(*lane_offset_range({ElementKind::DoubleInt4, {}}), (std::pair<int64_t, uint64_t>{-7, 8}));
  EXPECT_EQ(*lane_offset_range(ElementKind::RawInt4), (std::pair<int64_t, uint64_t>{-15, 16}));
  EXPECT_EQ(*lane_offset_range(ElementKind::Bfloat16), (std::pair<int64_t, uint64_t>{-3, 4}));
  // An element type without a width yields an error value; the words "entered unreachable code"
  // are only its message, and the program goes on.
  EXPECT_EQ(mac_width(ElementKind::Float32).error().message(),
            "internal error: entered unreachable code: mac_width is not defined for Float32");
  EXPECT_EQ(feed_buffer_width(ElementKind::RawUint8).error().message(),
            "internal error: entered unreachable code: feed_buffer_width is not defined for RawUint8");
  EXPECT_EQ(lane_offset_range(ElementKind::RawInt32).error().message(), "internal error: entered unreachable code");
}

}  // namespace
}  // namespace npu_ir
