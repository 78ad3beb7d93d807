// Multi-part shapes as five-part buffer shapes, and back.
#include <gtest/gtest.h>

#include "base/debug.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/tests/multi_shape_builders.h"

namespace npu_ir_common {
namespace {

using namespace multi_test;
using namespace tag_test;

// Two chips of one cluster with four slices.
npu_config::Config two_chips() {
  npu_config::Config config;
  config.num_chips = 2;
  config.num_clusters = 1;
  config.num_slices = 4;
  return config;
}

// The entries are taken by value so their axes can be moved out. A class listed twice keeps its
// last axes, and the alignment is stored unchecked, which lets a test pass 0 on to the conversion.
MultiShape placed(std::vector<ClassEntry> entries, uint64_t tail_alignment) {
  MultiShape shape;
  for (ClassEntry& entry : entries) shape.shape.insert_or_assign(entry.axis_class, std::move(entry.axes));
  shape.tail_alignment = tail_alignment;
  return shape;
}

// The shape is a by-value copy because the conversion is called on an rvalue. On failure the
// causes follow the message with no separator, so expected error strings run the two together.
std::string converted(MultiShape shape) {
  auto buffer = std::move(shape).to_buffer_shape();
  if (buffer) return fmt::format("{}", *buffer);
  const base::Report& report = buffer.error();
  return fmt::format("error: {}{}", report.message(), fmt::join(report.causes().begin(), report.causes().end(), ""));
}

TEST(MultiShapeToBuffer, TailReachesTheAlignment) {
  // The override is a named local so that it lasts until the end of the test body; the conversion
  // compares the chip part with the global configuration.
  const npu_config::testing::ScopedConfigOverride override(two_chips());
  // Chip 2 and partitioning 4 agree with the overridden configuration, so the cases differ only in
  // the in-slice part and the alignment.
  const auto shape = [](std::vector<MultiShapeAxis> in_slice, uint64_t tail_alignment) {
    return placed({{AxisClass::Chip, {A("c", 2)}},
                   {AxisClass::Partitioning, {A("p", 4)}},
                   {AxisClass::InSlice, std::move(in_slice)}},
                  tail_alignment);
  };
  struct Case {
    MultiShape shape;
    std::string expected;
  };
  // The tail is gathered from the innermost axis outwards until its volume is a multiple of the
  // alignment: 6 is not one of 8, and neither is 3 * 6 = 18. For packs, 6 + 10 = 16 while 6 rounds
  // up to only 8, so Dummy=2 supplies the missing factor. In the next case 3 * 5 = 15 rounds up to
  // 16 by itself, so the padding of 1 needs no axis.
  const Case cases[] = {
      // w alone is a multiple of 8.
      {shape({A("h", 3), A("w", 8)}, 8), "[c_1=2] | [] | [p_1=4] | [h_1=3] | [w_1=8](8)"},
      // w (6), then h (18): the whole in-slice part is the tail.
      {shape({A("h", 3), A("w", 6)}, 8), "[c_1=2] | [] | [p_1=4] | [] | [h_1=3, w_1=6](8)"},
      // Alignment 1: no tail.
      {shape({A("h", 3), A("w", 6)}, 1), "[c_1=2] | [] | [p_1=4] | [h_1=3, w_1=6] | [](1)"},
      // A pack of 16 of which 6 are valid: the in-slice part counts the two aligned repeats.
      {shape({A("h", 3), P(0, {A("w", 6)}, 10)}, 8), "[c_1=2] | [] | [p_1=4] | [h_1=3, Dummy=2] | [w_1=6](8)"},
      // A pack padded below the alignment keeps its axes as the tail.
      {shape({A("h", 3), P(0, {A("c", 3), A("w", 5)}, 1)}, 8), "[c_1=2] | [] | [p_1=4] | [h_1=3] | [c_1=3, w_1=5](8)"},
      {shape({A("h", 3)}, 0),
       "error: [ Chip: [c_1=2] | Partitioning: [p_1=4] | InSlice: [h_1=3] ] (0) has a tail "
       "alignment of 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(converted(c.shape), c.expected) << fmt::format("{}", c.shape);
}

TEST(MultiShapeToBuffer, ClassesAndTaggedForms) {
  const npu_config::testing::ScopedConfigOverride override(two_chips());
  // Split and Access take no part; the register-file rows come first in the in-slice part; a
  // "#" tile is a broadcast axis and a padding-only pack a dummy axis of its volume.
  const MultiShape shape = placed({{AxisClass::Split, {A("s", 5)}},
                                   {AxisClass::Chip, {Tile("#", 2)}},
                                   {AxisClass::Partitioning, {P(0, {}, 3)}},
                                   {AxisClass::InSlice, {A("h", 3), A("w", 8)}},
                                   {AxisClass::TrfMacRows, {A("r", 2)}},
                                   {AxisClass::Access, {A("a", 7)}}},
                                  8);
  // s and a are gone, and r precedes h although InSlice was listed before TrfMacRows: the class
  // decides the order, not the listing. The empty pack counts as volume 1, so 1 + 3 gives Dummy=4.
  EXPECT_EQ(converted(shape), "[Broadcast=2] | [] | [Dummy=4] | [r_1=2, h_1=3] | [w_1=8](8)");

  // A chip part that the configuration does not have: the error names the buffer shape.
  const MultiShape four_chips = placed(
      {{AxisClass::Chip, {A("c", 4)}}, {AxisClass::Partitioning, {A("p", 4)}}, {AxisClass::InSlice, {A("w", 8)}}}, 8);
  // The first literal is the message and the second its cause. w alone reaches the alignment of 8,
  // which leaves the in-slice part empty.
  EXPECT_EQ(converted(four_chips),
            "error: [c_1=4] | [] | [p_1=4] | [] | [w_1=8](8)"
            "self.chip_shape.power_of_two_aligned_volume() (4) != config::global_config().num_chips() (2)");

  // Through the shape enumeration the multi-part shape is unchanged.
  const Shape multi = placed({{AxisClass::Chip, {A("c", 2)}},
                              {AxisClass::Partitioning, {A("p", 4)}},
                              {AxisClass::InSlice, {A("h", 3), A("w", 8)}}},
                             8);
  EXPECT_EQ(fmt::format("{}", multi.to_buffer_shape().value()), "[c_1=2] | [] | [p_1=4] | [h_1=3] | [w_1=8](8)");
}

TEST(MultiShapeToBuffer, BufferShapesRoundTrip) {
  const npu_config::testing::ScopedConfigOverride override(two_chips());
  const auto buffer = [](std::vector<TaggedAxis> in_slice, std::vector<TaggedAxis> tail, uint64_t alignment) {
    BufferShape shape;
    shape.chip_shape.inner = {{LS("c", 1), 2}};
    shape.partitioning_shape.inner = {{LS("p", 1), 4}};
    shape.in_slice_shape.inner = std::move(in_slice);
    shape.tail_shape.inner = std::move(tail);
    shape.tail_shape_alignment = alignment;
    return shape;
  };
  // The tails cover an exact fit (8), one that needs padding (3 * 5 = 15, up to 16) and an empty
  // one with alignment 1.
  const BufferShape cases[] = {
      buffer({{LS("h", 1), 3}}, {{LS("w", 1), 8}}, 8),
      buffer({{LS("h", 1), 3}}, {{LS("c", 1), 3}, {LS("w", 1), 5}}, 8),
      buffer({{LS("h", 1), 3}, {LS("w", 1), 5}}, {}, 1),
  };
  for (const BufferShape& original : cases) {
    const MultiShape multi = MultiShape::from_buffer_shape(original, true).value();
    EXPECT_EQ(axes_text(multi.axes_of_class(AxisClass::Chip)), "[c_1=2]");
    // A copy is converted because multi is const and is still printed on failure. The comparison
    // is by text, so it sees only what formatting shows.
    EXPECT_EQ(fmt::format("{}", MultiShape(multi).to_buffer_shape().value()), fmt::format("{}", original))
        << fmt::format("{}", multi);
  }
}

TEST(BufferShapeTailPacking, PackTail) {
  struct Case {
    std::vector<TaggedAxis> tail;
    uint64_t alignment;
    std::string tail_text, filed;
  };
  // An empty tail has volume 1 and is padded by 3 to reach 4. The pair has 3 * 5 = 15 and is
  // padded by 1 to 16. A single axis of 8 already is a multiple of 4, so it keeps its tag and is
  // filed as itself.
  const Case cases[] = {
      {{}, 4, "[anonymT(0)_1=4]", "[[anonymT(0)_1=1]+3]=4"},
      {{{LS("a", 1), 3}, {LS("b", 1), 5}}, 4, "[[a_1,b_1]_1=16]", "[[a_1=3, b_1=5]+1]=16"},
      {{{LS("a", 1), 8}}, 4, "[a_1=8]", "a_1=8"},
  };
  for (const Case& c : cases) {
    BufferShape shape;
    shape.in_slice_shape.inner = {{LS("h", 1), 3}};
    shape.tail_shape.inner = c.tail;
    shape.tail_shape_alignment = c.alignment;
    const auto [packed, packing] = shape.packed_tail().value();
    EXPECT_EQ(fmt::format("{}", packed.tail_shape), c.tail_text);
    EXPECT_EQ(packed.in_slice_shape, shape.in_slice_shape);
    // This must stop the test on failure, since the next checks dereference the first map entry.
    ASSERT_EQ(packing.map.size(), 1u);
    // The map is keyed by the tag of the packed tail axis, which links that axis to the expression
    // it stands for.
    EXPECT_EQ(packing.map.begin()->first, packed.tail_shape.inner.front().tag);
    EXPECT_EQ(fmt::format("{}", packing.map.begin()->second), c.filed);
  }
}

TEST(BufferShapeTailPacking, InSliceMatches) {
  const auto buffer = [](std::vector<TaggedAxis> in_slice, std::vector<TaggedAxis> tail) {
    BufferShape shape;
    shape.in_slice_shape.inner = std::move(in_slice);
    shape.tail_shape.inner = std::move(tail);
    shape.tail_shape_alignment = 8;
    return shape;
  };
  const BufferShape cw = buffer({{L("C"), 4}, {L("W"), 8}}, {{L("x"), 8}});
  const BufferShape wcn = buffer({{L("W"), 8}, {L("C"), 4}, {L("N"), 1}}, {{L("y"), 8}});
  // The shapes match despite a different axis order, an extra N of size 1 and different tails:
  // only the in-slice axes count, and size 1 adds nothing.
  EXPECT_TRUE(cw.in_slice_matches(wcn).value());
  EXPECT_TRUE(cw.in_slice_matches(cw).value());
  EXPECT_FALSE(cw.in_slice_matches(buffer({{L("C"), 2}, {L("W"), 8}}, {{L("x"), 8}})).value());
  // Cut to common axes: h of 12 against h split as 3 x 4.
  BufferShape whole = buffer({{LS("h", 1), 12}}, {});
  BufferShape split = buffer({{LS("h", 4), 3}, {LS("h", 1), 4}}, {});
  // This check comes before the split below, which changes both shapes in place; afterwards it
  // would no longer compare an uncut 12 with 3 x 4.
  EXPECT_TRUE(whole.in_slice_matches(split).value());
  ASSERT_TRUE(whole.split_common_axes_with(split));
  // The cut axis lists its pieces as 4 then 3, while the other shape keeps its own order, so the
  // two agree in axes but not in sequence.
  EXPECT_EQ(fmt::format("{}", whole.in_slice_shape), "[h_1=4, h_4=3]");
  EXPECT_EQ(fmt::format("{}", split.in_slice_shape), "[h_4=3, h_1=4]");
}

}  // namespace
}  // namespace npu_ir_common
