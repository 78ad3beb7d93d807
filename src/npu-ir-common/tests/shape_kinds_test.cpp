// The plain shape kinds: their stored forms, printed forms and operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/panic_message.h"
#include "npu-config/config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/shape/labeled_shape.h"
#include "npu-ir-common/shape/strided_bundle.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir-common/shape/unlabeled_shape.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/shape_test_support.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using namespace sym_test;
using shape_test::read_outcome;

// A JSON text and what it reads as (the rendering) or the reader's error.
struct ReadCase {
  // Both views point at storage the caller keeps alive; string literals do, and so does a named
  // std::string that outlives the call.
  std::string_view text;
  std::string_view outcome;
};

// Reads each text as T and compares the rendering or the error with the expected outcome. The text
// is added to a failure, since all rows of a table share one source line.
template <class T>
void expect_reads(std::initializer_list<ReadCase> cases) {
  for (const ReadCase& c : cases) EXPECT_EQ(read_outcome<T>(c.text), c.outcome) << c.text;
}

// The JSON form of the plain label h, kept apart so that the DRAM text can use it for both of its
// axis lists.
constexpr std::string_view kTagH = R"({"Label": {"inner": {"inner": "h"}}})";

TEST(ShapeKindsJson, UnlabeledShapes) {
  // Three kinds of bad number stay distinct: -1 is out of bounds, 2.5 is a failed conversion and
  // "2" has the wrong type. Unknown keys are ignored, but a misspelled key counts as a missing
  // field.
  expect_reads<UnlabeledShape>({
      {R"({"sizes": [1, 3, 224, 224]})", "[1, 3, 224, 224]"},
      {R"({"sizes": []})", "[]"},
      {R"({"sizes": [2, 3], "extra": true})", "[2, 3]"},
      {R"({"sizes": [2, -1]})", "error: field errors (sizes: value is out of bounds)"},
      {R"({"sizes": [2.5]})", "error: field errors (sizes: conversion not supported)"},
      {R"({"sizes": ["2"]})", "error: field errors (sizes: invalid value (unsigned integer expected))"},
      {R"({"size": [2]})", "error: field errors (sizes: missing field)"},
      {R"([2, 3])", "error: invalid value (object expected)"},
      {R"({"sizes": 2})", "error: field errors (sizes: invalid value (array expected))"},
  });
  // The expected text is the debug form of the expressions, Var("n") and Const(3), and not the
  // Dynamic[n, 3] that plain formatting gives.
  expect_reads<DynamicUnlabeledShape>({
      {R"({"sizes": [{"Var": "n"}, {"Const": 3}]})", R"([Var("n"), Const(3)])"},
      {R"({"sizes": [{"Const": 1.5}]})", "error: field errors (sizes: conversion not supported)"},
  });
}

TEST(ShapeKindsJson, TaggedAndLabeledShapes) {
  // Tags without data are bare JSON strings, while tags with data are objects keyed by their kind.
  // A label x with stride 4 prints as x_4.
  expect_reads<TaggedShape>({
      {R"({"inner": [{"tag": "None", "size": 2}, {"tag": {"LabelStride": {"label": {"inner": "x"}, "stride": 4}},
           "size": 3}]})",
       "[None=2, x_4=3]"},
      {R"({"inner": 3})", "error: field errors (inner: invalid value (array expected))"},
  });
  expect_reads<DynamicTaggedShape>({
      {R"({"inner": [{"tag": "Broadcast", "size": {"Var": "n"}}]})", "[Broadcast=n]"},
  });
  // The inner map has to be a JSON object; an empty array is refused and does not count as an
  // empty map.
  expect_reads<LabeledShape>({
      {R"({"axis_size_map": {"inner": {"Batch": 1, "Channel": 3}}})",
       "LabeledShape { axis_size_map: AxisSizeMap { inner: {Batch: 1, Channel: 3} } }"},
      {R"({"axis_size_map": {"inner": []}})",
       "error: field errors (axis_size_map: field errors (inner: invalid value (map expected)))"},
  });
}

TEST(ShapeKindsJson, StridedShapes) {
  // Sizes are unsigned and strides signed, so a stride of -1 reads while a size of -3 does not.
  // Errors are collected before returning: the last row reports the bad size, the missing stride
  // and the missing offset in one message.
  expect_reads<StridedShape>({
      {R"({"axes": [{"tag": "Broadcast", "size": 4, "stride": 0}, {"tag": "Dummy", "size": 3, "stride": -1}],
           "offset": 5})",
       "offset: 5, [Broadcast=4:0, Dummy=3:-1]"},
      {R"({"axes": [], "offset": 0})", "offset: 0, []"},
      {R"({"axes": [], "offset": 9223372036854775807})", "offset: 9223372036854775807, []"},
      // The offset is unsigned, and held signed: what does not fit is refused.
      {R"({"axes": [], "offset": 9223372036854775808})", "error: field errors (offset: value is out of bounds)"},
      {R"({"axes": [], "offset": -1})", "error: field errors (offset: value is out of bounds)"},
      {R"({"axes": [], "offset": 1.0})", "error: field errors (offset: conversion not supported)"},
      {R"({"axes": {}, "offset": "1"})",
       "error: field errors (axes: invalid value (array expected), offset: invalid value (unsigned integer expected))"},
      {R"({"axes": [{"tag": "None", "size": -3}]})",
       "error: field errors (axes: field errors (size: value is out of bounds, stride: missing field), offset: "
       "missing field)"},
  });
  // The dynamic form limits its offset in the same way: 18446744073709551615 fits in 64 unsigned
  // bits but not in 64 signed ones.
  expect_reads<DynamicStridedShape>({
      {R"({"axes": [{"tag": "None", "size": {"Const": 4}, "stride": {"Const": 1}}], "offset": 0})",
       "offset: 0, Dynamic[None=(size: 4, stride: 1)]"},
      {R"({"axes": [], "offset": 18446744073709551615})", "error: field errors (offset: value is out of bounds)"},
  });
  // The base is signed in the text as well, unlike the offset of a strided shape, so -3 reads
  // here. The largest accepted value is 9223372036854775807, and one more is out of bounds.
  expect_reads<OriginalShape>({
      {R"({"axes": [], "base": -3})", "-3:[]"},
      {R"({"axes": [{"tag": "None", "size": 2, "stride": 5}], "base": 9223372036854775807})",
       "9223372036854775807:[None=2:5]"},
      {R"({"axes": [], "base": 1.5})", "error: field errors (base: conversion not supported)"},
      {R"({"axes": [], "base": 9223372036854775808})", "error: field errors (base: value is out of bounds)"},
  });
}

TEST(ShapeKindsJson, DramShapesAndBundles) {
  // Doubled braces are literal braces to fmt, and {0} puts the same tag text in both places.
  // Leaving a brace single would make fmt take it for a replacement field.
  const std::string dram = fmt::format(
      R"({{"inter_chip_axes": {{"inner": [{{"tag": {0}, "size": 2}}]}},
          "intra_chip_axes": {{"axes": [{{"tag": {0}, "size": 4, "stride": 1}}], "offset": 2}}}})",
      kTagH);
  expect_reads<DramShape>({
      {dram, "DramShape { inter_chip_axes: [h=2], intra_chip_axes: offset: 2, [h=4:1] }"},
      {R"({"inter_chip_axes": {"inner": []}})", "error: field errors (intra_chip_axes: missing field)"},
      {R"([])", "error: invalid value (object expected)"},
  });
  // The pair of bases takes the first two elements and ignores the rest, so the 7 in [100, 0, 7]
  // vanishes. A list of one is an error, as is a fraction or a string.
  expect_reads<Bundle>({
      {R"({"bases": [100, 0, 7], "axes": [{"tag": "None", "size": 4, "strides": [8, 1]}]})",
       "Bundle { bases: (100, 0), axes: [BundleAxis { tag: None, size: 4, strides: (8, 1) }] }"},
      {R"({"bases": [1], "axes": []})", "error: field errors (bases: invalid value (an array of length 2 expected))"},
      {R"({"bases": [1.5, 0], "axes": []})", "error: field errors (bases: conversion not supported)"},
      {R"({"bases": ["a", 0], "axes": []})", "error: field errors (bases: invalid value (integer expected))"},
      {R"({"bases": [9223372036854775808, 0], "axes": []})", "error: field errors (bases: value is out of bounds)"},
      {R"({"bases": [0, 0], "axes": 1})", "error: field errors (axes: invalid value (array expected))"},
      {R"({})", "error: field errors (bases: missing field, axes: missing field)"},
  });
}

TEST(ShapeKinds, PrintedForms) {
  EXPECT_EQ(fmt::format("{}", UnlabeledShape{{1, 3}}), "[1, 3]");
  EXPECT_EQ(fmt::format("{}", DynamicUnlabeledShape{{V("n"), C(3)}}), "Dynamic[n, 3]");
  // The Dynamic prefix stays on an empty shape, which keeps its text apart from the [] of a static
  // one.
  EXPECT_EQ(fmt::format("{}", DynamicUnlabeledShape{}), "Dynamic[]");
  EXPECT_EQ(fmt::format("{}", TaggedShape{{{L("h"), 2}, {LS("x", 4), 3}}}), "[h=2, x_4=3]");
  EXPECT_EQ(fmt::format("{}", DynamicTaggedShape{{{L("h"), C(2) * V("n")}}}), "Dynamic[h=(2 * n)]");
  // Debug formatting leaves out the Dynamic prefix that plain formatting prints.
  EXPECT_EQ(fmt::format("{:?}", DynamicTaggedShape{{{L("h"), V("n")}}}), "[h=n]");
  EXPECT_EQ(fmt::format("{}", StridedShape{{{Broadcast(), 4, 0}}, 5}), "offset: 5, [Broadcast=4:0]");
  EXPECT_EQ(fmt::format("{}", DynamicStridedShape{{{None(), C(4), C(1)}}, 0}),
            "offset: 0, Dynamic[None=(size: 4, stride: 1)]");
  EXPECT_EQ(fmt::format("{}", OriginalShape{{}, -3}), "-3:[]");
  const DramShape dram{TaggedShape{{{L("x"), 2}}}, StridedShape{{{L("a"), 4, 1}}, 2}};
  EXPECT_EQ(fmt::format("{}", dram), "DramShape { inter_chip_axes: [x=2], intra_chip_axes: offset: 2, [a=4:1] }");
  // The expanded form breaks the inter-chip axes over lines with trailing commas, but the strided
  // part keeps its one-line form even when nested.
  EXPECT_EQ(fmt::format("{:#?}", dram),
            "DramShape {\n    inter_chip_axes: [\n        x=2,\n    ],\n    intra_chip_axes: offset: 2, [a=4:1],\n}");
}

TEST(LabeledShapes, ImplicitGroups) {
  using enum AxisLabel;
  // Entry order is part of the input: the layout letters in the outcomes follow the order in which
  // the axes are listed here.
  const auto shape = [](std::initializer_list<LabelSizeMap::Entry> entries) {
    return LabeledShape{{LabelSizeMap(entries)}};
  };
  // Folding multiplies Group into Channel, so 2 and 4 give C=8, and the layout name comes from the
  // axes that are left. A shape without Group passes unchanged with C=4. Group in the leading
  // place is refused, and 2^40 groups times 2^40 channels would need 80 bits, so that fold returns
  // an error instead of wrapping.
  const struct {
    LabeledShape input;
    std::string outcome;
  } cases[] = {
      {shape({{Batch, 1}, {Height, 8}, {Group, 2}, {Channel, 4}, {Width, 8}}), "[1x8x8x8] NxHxCxW"},
      {shape({{Batch, 1}, {Height, 8}, {Width, 8}, {Group, 2}, {Channel, 4}}), "[1x8x8x8] NxHxWxC"},
      {shape({{Batch, 1}, {Group, 2}, {Channel, 4}, {Height, 8}, {Width, 8}}), "[1x8x8x8] NxCxHxW"},
      {shape({{Batch, 1}, {Channel, 4}, {Height, 8}, {Width, 8}}), "[1x4x8x8] NxCxHxW"},
      {shape({{Batch, 1}, {Height, 8}, {Width, 8}}), "axis C does not exist."},
      {shape({{Group, 2}, {Batch, 1}, {Channel, 4}, {Height, 8}, {Width, 8}}),
       "LabeledShape { axis_size_map: AxisSizeMap { inner: {Group: 2, Batch: 1, Channel: 4, Height: 8, Width: 8} } } "
       "is not supported into_implicit_groups_shape"},
      {shape({{Batch, 1}, {Group, uint64_t{1} << 40}, {Channel, uint64_t{1} << 40}, {Height, 8}, {Width, 8}}),
       "the channels of LabeledShape { axis_size_map: AxisSizeMap { inner: {Batch: 1, Group: 1099511627776, "
       "Channel: 1099511627776, Height: 8, Width: 8} } } overflow when the groups fold in"},
  };
  for (const auto& c : cases) {
    const auto result = c.input.into_implicit_groups_shape();
    // Only the size map of a successful result is printed, which gives the short form with sizes
    // and layout letters; the error messages print the whole shape.
    EXPECT_EQ(result ? fmt::format("{}", result->axis_size_map) : result.error().message(), c.outcome);
  }
}

TEST(LabeledShapes, ContiguousStrided) {
  using enum AxisLabel;
  // Strides build up from the innermost axis: W steps by 1, H by 5, C by 5 * 4 = 20 and N by 20 *
  // 3 = 60.
  const LabeledShape nchw{{LabelSizeMap{{Batch, 2}, {Channel, 3}, {Height, 4}, {Width, 5}}}};
  EXPECT_EQ(fmt::format("{}", nchw.contiguous_strided().value()), "offset: 0, [N=2:60, C=3:20, H=4:5, W=5:1]");
  // 2^32 * 2^32 is 2^64, one more than 64 unsigned bits can hold, so the layout is refused.
  const LabeledShape huge{{LabelSizeMap{{Batch, uint64_t{1} << 32}, {Channel, uint64_t{1} << 32}}}};
  EXPECT_EQ(huge.contiguous_strided().error().message(),
            "the dense layout of the sizes [4294967296, 4294967296] overflows");
}

TEST(TaggedShapes, MergeAdjacentAxes) {
  // Neighbours with strides merge when the outer stride equals the inner stride times the inner
  // size: x_4=3 next to x_1=4 gives x_1=12, but x_5=3 stays because 5 is not 4. Axes whose tag
  // equals keep are left alone. Only adjacent axes are considered, so the two b axes around a
  // remain separate.
  const struct {
    TaggedShape input;
    std::optional<AxisTag> keep;
    std::string merged;
  } cases[] = {
      {{{{L("a"), 3}, {L("a"), 4}}}, std::nullopt, "[a=12]"},
      {{{{LS("x", 4), 3}, {LS("x", 1), 4}}}, std::nullopt, "[x_1=12]"},
      {{{{LS("x", 5), 3}, {LS("x", 1), 4}}}, std::nullopt, "[x_5=3, x_1=4]"},
      // Equal tags merge whatever their stride.
      {{{{LS("x", 4), 3}, {LS("x", 4), 4}}}, std::nullopt, "[x_4=12]"},
      {{{{LS("x", 4), 3}, {LS("x", 4), 4}}}, LS("x", 4), "[x_4=3, x_4=4]"},
      {{{{None(), 2}, {None(), 3}}}, std::nullopt, "[None=6]"},
      {{{{None(), 2}, {None(), 3}}}, None(), "[None=2, None=3]"},
      {{{{L("b"), 2}, {L("a"), 3}, {L("a"), 5}, {L("b"), 7}}}, std::nullopt, "[b=2, a=15, b=7]"},
      // A product beyond 64 bits is not formed.
      {{{{None(), uint64_t{1} << 32}, {None(), uint64_t{1} << 32}}},
       std::nullopt,
       "[None=4294967296, None=4294967296]"},
  };
  // Each case is copied because the merge edits its shape in place and the table is const.
  for (auto c : cases) {
    c.input.merge_adjacent_axes_except(c.keep);
    EXPECT_EQ(fmt::format("{}", c.input), c.merged);
  }
  const TaggedShape shape{{{L("a"), 1}, {L("b"), 2}, {L("c"), 1}}};
  EXPECT_EQ(fmt::format("{}", TaggedShape{shape.non_unit_axes()}), "[b=2]");
  // A tagged shape stores no strides, so the dense ones are derived from the sizes: the inner axis
  // of 3 steps by 1 and the outer one by 3, starting at offset 0.
  const auto [form, offset] = TaggedShape{{{L("a"), 2}, {L("b"), 3}}}.sizes_and_strides().value();
  EXPECT_EQ(form, (ShapeWithStride{{2, 3}, {3, 1}}));
  EXPECT_EQ(offset, 0u);
}

// Unlabeled axes take their position as label with stride 1, so the sizes 2 and 3 become 0_1=2 and
// 1_1=3. A tagged source keeps its own tags.
TEST(TaggedShapes, DynamicFromOtherKinds) {
  EXPECT_EQ(fmt::format("{}", DynamicTaggedShape::from(UnlabeledShape{{2, 3}})), "Dynamic[0_1=2, 1_1=3]");
  EXPECT_EQ(fmt::format("{}", DynamicTaggedShape::from(DynamicUnlabeledShape{{V("n")}})), "Dynamic[0_1=n]");
  EXPECT_EQ(fmt::format("{}", DynamicTaggedShape::from(TaggedShape{{{L("h"), 4}}})), "Dynamic[h=4]");
}

TEST(TaggedShapes, GridAxisListsFollowTheConfiguration) {
  npu_config::Config config;
  config.num_chips = 4;
  {
    // The override lasts until the end of this block, so it is gone before the one-chip override
    // is made below.
    const npu_config::testing::ScopedConfigOverride four_chips(config);
    // The flag picks the tag of the axis, Dummy for false and Broadcast for true; the size is the
    // configured number of chips.
    EXPECT_EQ(fmt::format("{}", TaggedShape{chip_axis_list(false)}), "[Dummy=4]");
    EXPECT_EQ(fmt::format("{}", TaggedShape{chip_axis_list(true)}), "[Broadcast=4]");
    // The cluster list stays empty here although four chips are configured: it does not follow
    // num_chips.
    EXPECT_EQ(fmt::format("{}", TaggedShape{cluster_axis_list(true)}), "[]");
    EXPECT_EQ(fmt::format("{}", DramShape::from_original_shape(OriginalShape{{{L("a"), 4, 1}}, 3})),
              "DramShape { inter_chip_axes: [Dummy=4], intra_chip_axes: offset: 3, [a=4:1] }");
  }
  config.num_chips = 1;
  const npu_config::testing::ScopedConfigOverride one_chip(config);
  EXPECT_EQ(fmt::format("{}", TaggedShape{chip_axis_list(false)}), "[]");
  // With one chip the axis list above is empty, yet a shape built from an original shape still
  // carries an explicit Dummy axis of size 1.
  EXPECT_EQ(fmt::format("{}", DramShape::from_original_shape(OriginalShape{}).inter_chip_axes), "[Dummy=1]");
}

TEST(UnlabeledShapes, StaticFormAndPermutation) {
  // The static form needs each size to be a constant that fits an unsigned integer. A variable and
  // a negative constant fail with different errors, and a shape without axes converts trivially.
  EXPECT_EQ(DynamicUnlabeledShape({C(2), C(3)}).to_static().value(), (UnlabeledShape{{2, 3}}));
  EXPECT_EQ(DynamicUnlabeledShape{}.to_static().value(), UnlabeledShape{});
  EXPECT_EQ(DynamicUnlabeledShape({C(2), V("n"), C(3)}).to_static().error().message(), "SymExpr is not a constant");
  EXPECT_EQ(DynamicUnlabeledShape({C(-1)}).to_static().error().message(),
            "out of range integral type conversion attempted");
  // Entry i of the permutation names the old axis that moves to place i, so {2, 0, 1} turns a, b,
  // c into c, a, b. Repeats are not refused: {0, 0, 2} copies a and drops b.
  const struct {
    std::vector<uint64_t> perm;
    std::string permuted;
  } cases[] = {{{2, 0, 1}, "Dynamic[c, a, b]"}, {{0, 0, 2}, "Dynamic[a, a, c]"}};
  for (const auto& c : cases) {
    DynamicUnlabeledShape shape{{V("a"), V("b"), V("c")}};
    shape.permute(c.perm);
    EXPECT_EQ(fmt::format("{}", shape), c.permuted);
  }
  DynamicUnlabeledShape empty;
  empty.permute({});
  EXPECT_EQ(empty, DynamicUnlabeledShape{});
  DynamicUnlabeledShape pair{{C(2), C(3)}};
  // The lengths are compared before any index is used: left is the 3 entries of the permutation
  // and right the 2 axes of the shape.
  EXPECT_EQ(base::testing::panic_message([&] { pair.permute(std::vector<uint64_t>{1, 0, 2}); }),
            "assertion `left == right` failed: [Const(2), Const(3)]: [1, 0, 2]\n  left: 3\n right: 2");
  EXPECT_EQ(base::testing::panic_message([&] { pair.permute(std::vector<uint64_t>{0, 2}); }),
            "index out of bounds: the len is 2 but the index is 2");
  // Neither panic may leave the shape half permuted. The second one matters most, since its index
  // 0 is valid and only the following 2 fails.
  EXPECT_EQ(pair, (DynamicUnlabeledShape{{C(2), C(3)}}));
}

TEST(DramShapes, Layouts) {
  const auto dram = [](std::vector<TaggedAxis> grid, std::vector<StridedAxis> chip, int64_t offset) {
    return DramShape{TaggedShape{std::move(grid)}, StridedShape{std::move(chip), offset}};
  };
  // The innermost grid axis steps by the extent of one chip's block, counted from element 0 and
  // thus including the offset: offset 2 and four elements give 6. Each further grid axis steps by
  // the stride times the size of the one inside it, so x=2:4 puts y at 8. A block without axes
  // still holds one element, which gives 1 at offset 0 and 4 at offset 3, but an axis of size 0
  // makes the extent 0.
  const struct {
    DramShape shape;
    std::string original;
  } cases[] = {
      // Chip 0 covers positions 2 to 5, chip 1 positions 8 to 11.
      {dram({{L("x"), 2}}, {{L("a"), 4, 1}}, 2), "2:[x=2:6, a=4:1]"},
      {dram({{L("y"), 3}, {L("x"), 2}}, {{L("a"), 4, 1}}, 0), "0:[y=3:8, x=2:4, a=4:1]"},
      {dram({}, {{L("a"), 4, 1}}, 2), "2:[a=4:1]"},
      {dram({{L("x"), 2}}, {{L("a"), 0, 1}}, 2), "2:[x=2:0, a=0:1]"},
      {dram({{L("x"), 2}}, {}, 0), "0:[x=2:1]"},
      {dram({{L("x"), 2}}, {}, 3), "3:[x=2:4]"},
      // A negative stride: the block reaches from element 0 to element 4, so chips lie 5 apart.
      {dram({{L("x"), 2}}, {{L("a"), 3, -2}}, 4), "4:[x=2:5, a=3:-2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.shape.original_shape().value()), c.original) << fmt::format("{}", c.shape);
  }
  const DramShape two_chips = dram({{L("x"), 2}}, {{L("a"), 4, 1}}, 2);
  // The last element lies at 2 + 3 = 5, so the volume is 6 and not the 4 elements in use.
  EXPECT_EQ(two_chips.intra_chip_volume().value(), 6u);
  // A given unit replaces the computed volume as the distance between chips; the layout inside the
  // chip does not change.
  EXPECT_EQ(fmt::format("{}", two_chips.original_shape_with_unit(100).value()), "2:[x=2:100, a=4:1]");
  const auto [form, offset] = two_chips.to_shape_with_stride().value();
  EXPECT_EQ(form, (ShapeWithStride{{2, 4}, {6, 1}}));
  EXPECT_EQ(offset, 2u);
  // Four elements with stride -1 from offset 0 end at 0 - 3 = -3, so a negative stride needs an
  // offset large enough to keep the lowest element at 0 or above.
  EXPECT_EQ(dram({{L("x"), 2}}, {{L("a"), 4, -1}}, 0).intra_chip_volume().error().message(),
            "offset 0 with the axes [a=4:-1] reaches element -3 before its buffer");
  // The last position would be (2^62 - 1) * 4 = 2^64 - 4, beyond signed 64 bits.
  EXPECT_EQ(dram({{L("x"), 2}}, {{L("a"), uint64_t{1} << 62, 4}}, 0).original_shape().error().message(),
            "the element positions of offset 0 with the axes [a=4611686018427387904:4] overflow");
}

TEST(DramShapes, PerChipLayout) {
  const StridedShape chip{{{L("a"), 4, 1}}, 2};
  // Dropping the grid is allowed when it holds a single chip or when all its axes are Dummy. An
  // empty grid has volume 1 and passes, and so do unit axes of other tags. One labeled axis of
  // size 2 is enough to refuse, even beside a Dummy one.
  const struct {
    std::vector<TaggedAxis> grid;
    bool allowed;
  } cases[] = {
      {{}, true},
      {{{L("x"), 1}, {Broadcast(), 1}}, true},
      {{{Dummy(), 4}, {Dummy(), 2}}, true},
      {{{Dummy(), 4}, {L("x"), 2}}, false},
  };
  for (const auto& c : cases) {
    const auto per_chip = DramShape{TaggedShape{c.grid}, chip}.to_original_shape();
    if (c.allowed) {
      // The allowed grids give the same result, the chip's own axes with the offset as base,
      // because no grid axis enters it.
      EXPECT_EQ(fmt::format("{}", per_chip.value()), "2:[a=4:1]");
    } else {
      EXPECT_EQ(per_chip.error().message(),
                "Condition failed: `self.inter_chip_axes.volume() == 1 ||\n"
                "self.inter_chip_axes.iter().all(|x| x.tag.is_dummy())`");
    }
  }
}

TEST(StridedBundles, Sides) {
  // Each side takes its own base and its own entry of the stride pairs, while tags and sizes are
  // shared. Axis a is thus a=4:8 on the first side and a=4:1 on the second.
  const Bundle bundle{{100, 0}, {{L("a"), 4, {8, 1}}, {L("b"), 8, {1, 4}}, {Broadcast(), 2, {0, 3}}}};
  const auto sides = bundle.sides();
  EXPECT_EQ(fmt::format("{}", sides[0]), "100:[a=4:8, b=8:1, Broadcast=2:0]");
  EXPECT_EQ(fmt::format("{}", sides[1]), "0:[a=4:1, b=8:4, Broadcast=2:3]");
  // Asking again gives equal sides, so the call does not use up the bundle.
  EXPECT_EQ(bundle.sides(), sides);
  // Without axes the sides still differ by their bases, and a negative base is kept.
  const auto empty = Bundle{{-5, 7}, {}}.sides();
  EXPECT_EQ(fmt::format("{} {}", empty[0], empty[1]), "-5:[] 7:[]");
}

}  // namespace
}  // namespace npu_ir_common
