// StridedAxes: the label algebra, dense layouts, index arithmetic and element-unit scaling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/panic_message.h"
#include "npu-ir-common/axis/axis_label.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/tests/shape_test_support.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using namespace tag_test;
using shape_test::layout;

using shape_test::text;

// A layout of LabelStride axes of one label from (label stride, size, stride) triples.
StridedAxes labelled(std::string_view label, std::vector<std::tuple<uint64_t, uint64_t, int64_t>> axes,
                     int64_t base = 0) {
  StridedAxes result{{}, base};
  for (const auto& [label_stride, size, stride] : axes) {
    result.axes.push_back(StridedAxis{LS(std::string(label), label_stride), size, stride});
  }
  return result;
}

TEST(StridedAxesAlgebra, SplitAxis) {
  StridedAxes shape = labelled("C", {{1, 8, 1}});
  shape.split_axis(0, 2);
  EXPECT_EQ(text(shape), "0:[C_2=4:2, C_1=2:1]");
  shape.split_axis(5, 2);
  shape.split_axis(1, 3);
  EXPECT_EQ(text(shape), "0:[C_2=4:2, C_1=2:1]");
}

TEST(StridedAxesAlgebra, IsolateUnitAxis) {
  const struct {
    StridedAxes shape;
    TaggedAxis unit;
    std::string outcome;
  } cases[] = {
      {labelled("C", {{1, 16, 1}}), {LS("C", 4), 2}, "0:[C_8=2:8, C_4=2:4, C_1=4:1]"},
      {labelled("C", {{1, 16, 1}}), {LS("C", 1), 16}, "0:[C_1=16:1]"},
      {labelled("C", {{1, 16, 1}}), {LS("H", 1), 4}, "0:[C_1=16:1]"},
      {labelled("C", {{4, 2, 1}}), {LS("C", 6), 1}, "cannot exactly div 6 / 4"},
      {labelled("C", {{1, 16, 1}}), {L("C"), 4}, "unit_axis should be LabelStride"},
      {layout({}), {LS("C", 1), 4}, "0:[]"},
      // Zero label strides and sizes would be divisors: refused.
      {labelled("C", {{0, 16, 1}}),
       {LS("C", 0), 2},
       "cannot isolate the unit axis C_0=2 in 0:[C_0=16:1]: a label stride or size of 0"},
      {labelled("C", {{1, 16, 1}}),
       {LS("C", 2), 0},
       "cannot isolate the unit axis C_2=0 in 0:[C_1=16:1]: a label stride or size of 0"},
  };
  for (auto c : cases) {
    const auto isolated = c.shape.isolate_unit_axis(c.unit);
    EXPECT_EQ(isolated ? text(c.shape) : isolated.error().message(), c.outcome) << fmt::format("{}", c.unit);
  }
}

TEST(StridedAxesAlgebra, AlignAll) {
  std::vector<StridedAxes> shapes = {labelled("C", {{1, 64, 1}}, 3), labelled("C", {{8, 8, 100}, {1, 8, 1}})};
  ASSERT_TRUE(StridedAxes::align_all(shapes).has_value());
  EXPECT_EQ(text(shapes[0]), "3:[C_8=8:8, C_1=8:1]");
  EXPECT_EQ(text(shapes[1]), "0:[C_8=8:100, C_1=8:1]");
  std::vector<StridedAxes> three = {labelled("C", {{1, 16, 1}}), labelled("C", {{4, 4, 1}, {1, 4, 4}}),
                                    labelled("C", {{8, 2, 10}, {1, 8, 1}}, 7)};
  ASSERT_TRUE(StridedAxes::align_all(three).has_value());
  EXPECT_EQ(fmt::format("{}", fmt::join(three, " ")),
            "0:[C_8=2:8, C_4=2:4, C_1=4:1] 0:[C_8=2:2, C_4=2:1, C_1=4:4] 7:[C_8=2:10, C_4=2:4, C_1=4:1]");
  std::vector<StridedAxes> aligned = shapes;
  ASSERT_TRUE(StridedAxes::align_all(aligned).has_value());
  EXPECT_EQ(aligned, shapes);
  // A label that one layout lacks never lines up: the passes stop and the layouts stay, in order.
  std::vector<StridedAxes> apart = {labelled("C", {{1, 4, 1}}), labelled("H", {{1, 4, 1}}, 5)};
  EXPECT_EQ(StridedAxes::align_all(apart).error().message(),
            "the layouts 0:[C_1=4:1], 5:[H_1=4:1] cannot be brought to common axes");
  EXPECT_EQ(fmt::format("{}", fmt::join(apart, " ")), "0:[C_1=4:1] 5:[H_1=4:1]");
  std::vector<StridedAxes> failing = {labelled("C", {{1, 4, 1}}), labelled("C", {{4, 2, 1}}, 9),
                                      labelled("C", {{6, 1, 1}}, 5)};
  EXPECT_EQ(StridedAxes::align_all(failing).error().message(), "cannot exactly div 6 / 4");
  EXPECT_EQ(failing[1].base, 9);
  EXPECT_EQ(failing[2].base, 5);
}

TEST(StridedAxesAlgebra, ProjectOnto) {
  StridedAxes projection = labelled("C", {{1, 16, 0}});
  projection.axes.insert(projection.axes.begin(), StridedAxis{Broadcast(), 3, 9});
  ASSERT_TRUE(projection.project_onto(labelled("C", {{8, 2, 100}, {1, 8, 1}})).has_value());
  EXPECT_EQ(text(projection), "0:[Broadcast=3:0, C_8=2:100, C_1=8:1]");
  StridedAxes coarse = labelled("C", {{4, 4, 0}});
  ASSERT_TRUE(coarse.project_onto(labelled("C", {{1, 16, 3}})).has_value());
  EXPECT_EQ(text(coarse), "0:[C_4=4:12]");
  StridedAxes overlapping = labelled("C", {{1, 16, 0}});
  EXPECT_EQ(overlapping.project_onto(labelled("C", {{4, 4, 1}, {1, 8, 1}})).error().message(),
            "Intersection of each axis with original shape should be unique\n"
            "            projection: 0:[C_4=4:0, C_1=4:0]\n"
            "            original_shape: 0:[C_4=4:1, C_1=8:1]");
}

TEST(StridedAxesAlgebra, Table) {
  EXPECT_EQ(labelled("C", {{8, 2, 100}, {1, 16, -1}}).table(),
            "┌─────┬─────┐\n"
            "│ C_8 │ C_1 │\n"
            "├─────┼─────┤\n"
            "│ 2   │ 16  │\n"
            "├─────┼─────┤\n"
            "│ 100 │ -1  │\n"
            "└─────┴─────┘\n");
}

TEST(StridedAxesLayouts, DenseAndTags) {
  EXPECT_EQ(text(StridedAxes::from_sizes(std::vector<uint64_t>{2, 3, 4}).value()), "0:[None=2:12, None=3:4, None=4:1]");
  EXPECT_EQ(text(StridedAxes::from_sizes(std::vector<uint64_t>{7}).value()), "0:[None=7:1]");
  EXPECT_EQ(text(StridedAxes::from_sizes({}).value()), "0:[]");
  EXPECT_EQ(text(StridedAxes::from_sizes(std::vector<uint64_t>{2, 0, 3}).value()), "0:[None=2:0, None=0:3, None=3:1]");
  EXPECT_EQ(StridedAxes::from_sizes(std::vector<uint64_t>{2, uint64_t{1} << 63}).error().message(),
            "the dense layout of the sizes [2, 9223372036854775808] overflows");
  const std::vector<TaggedAxis> tagged = {{L("h"), 2}, {LS("w", 1), 3}};
  EXPECT_EQ(text(StridedAxes::from_tagged_axes(tagged).value()), "0:[h=2:3, w_1=3:1]");
  StridedAxes dense = StridedAxes::from_sizes(std::vector<uint64_t>{8, 4}).value();
  EXPECT_EQ(text(StridedAxes(dense).with_tags({L("a"), Broadcast()}).value()), "0:[a=8:4, Broadcast=4:1]");
  EXPECT_EQ(StridedAxes(dense).with_tags({L("a"), L("b"), L("c")}).error().message(),
            "expected 2 tag(s) but got 3 tag(s)");
  EXPECT_EQ(text(StridedAxes(dense).with_axis_labels({{AxisLabel::Channel, 8}, {AxisLabel::Width, 4}}).value()),
            "0:[C=8:4, W=4:1]");
  EXPECT_EQ(StridedAxes(dense).with_tags_of(std::span(tagged).first(1)).error().message(),
            "expected 2 tag(s) but got 1 tag(s)");
  dense.insert_axis_at(9, 3, L("x"));
  dense.insert_axis(AxisSelector(TagSelector{L("missing")}), 2, L("y"));
  dense.insert_axis(AxisSelector(IndexSelector{1}), 5, Broadcast());
  EXPECT_EQ(text(dense), "0:[None=8:4, Broadcast=5:0, None=4:1, x=3:0, y=2:0]");
}

TEST(StridedAxesOffsets, Walks) {
  const auto walked = [](vod_izodo::BoxedOffsets walk) {
    std::vector<int64_t> offsets;
    while (const auto offset = walk->next()) offsets.push_back(*offset);
    return offsets;
  };
  auto [row_major, base] = layout({{2, 3}, {3, 1}}, 4).offsets();
  EXPECT_THAT(walked(std::move(row_major)), ::testing::ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_EQ(base, 4);
  EXPECT_THAT(walked(layout({{2, 1}, {3, 2}}).offsets().first), ::testing::ElementsAre(0, 2, 4, 1, 3, 5));
  EXPECT_THAT(walked(layout({}).offsets().first), ::testing::ElementsAre(0));
  EXPECT_THAT(walked(layout({{2, 1}, {0, 2}}).offsets().first), ::testing::IsEmpty());
  const StridedAxes lookup = layout({{2, 2}, {2, 1}}, 10);
  EXPECT_THAT(walked(lookup.offsets_with_lookup(AxisSelector(IndexSelector{1}), {0, 7})),
              ::testing::ElementsAre(10, 17, 12, 19));
  EXPECT_THAT(walked(layout({}, 3).offsets_with_lookup(AxisSelector(AfterLastSelector{}), {})),
              ::testing::ElementsAre(3));
  EXPECT_EQ(panic_message([&] { (void)lookup.offsets_with_lookup(AxisSelector(IndexSelector{2}), {}); }),
            "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(panic_message([&] { walked(lookup.offsets_with_lookup(AxisSelector(LastSelector{}), {0})); }),
            "index out of bounds: the len is 1 but the index is 1");
}

TEST(StridedAxesOffsets, IndexArithmetic) {
  const StridedAxes shape = layout({{2, 3}, {3, 1}}, 5);
  EXPECT_EQ(shape.offset_of(std::vector<uint64_t>{1, 2}), 10);
  EXPECT_EQ(panic_message([&] { (void)shape.offset_of(std::vector<uint64_t>{1, 3}); }),
            "assertion failed: i < axis.size");
  EXPECT_THAT(shape.unravel(10).value(), ::testing::ElementsAre(1, 2));
  const struct {
    StridedAxes shape;
    uint64_t position;
    std::string error;
  } failures[] = {
      {layout({{2, 1}, {3, 3}}), 4, "Condition failed: `self.is_standard_layout()`"},
      {layout({{2, 6}, {3, 2}}), 5, "position: 5, self: 0:[None=2:6, None=3:2]: pos (1) != 0 (0)"},
      {layout({{2, 0}}), 3, "cannot unravel position 3 in 0:[None=2:0] at axis None=2:0: its stride is 0"},
      {layout({{2, 3}}, 5), 2,
       "cannot unravel position 2 in 5:[None=2:3] at axis None=2:3: no position of it reaches the element"},
  };
  for (const auto& f : failures) EXPECT_EQ(f.shape.unravel(f.position).error().message(), f.error);
}

TEST(StridedAxesOffsets, SpansAndDensity) {
  EXPECT_EQ(layout({{2, 4}, {3, 1}}).span().value(), 7u);
  EXPECT_EQ(layout({}).span().value(), 1u);
  EXPECT_EQ(layout({{2, 4}, {0, 1}}).span().value(), 0u);
  EXPECT_EQ(layout({{uint64_t{1} << 40, int64_t{1} << 40}}).span().error().message(),
            "the span of 0:[None=1099511627776:1099511627776] overflows");
  EXPECT_EQ(panic_message([] { (void)layout({{2, -1}}).span(); }), "stride shouldn't be negative");
  EXPECT_TRUE(layout({{1, 4}, {4, 2}, {2, 1}}).is_nested_dense());
  EXPECT_TRUE(layout({{1, 100}, {4, 2}, {2, 1}}).is_nested_dense());
  EXPECT_FALSE(layout({{4, 3}, {2, 1}}).is_nested_dense());
  EXPECT_EQ(layout({{3, 100}, {4, 2}, {2, 1}}).contiguous_suffix_start(), 1u);
  EXPECT_EQ(layout({{3, 100}, {4, 2}, {2, 2}}).contiguous_suffix_start(), 3u);
  EXPECT_EQ(layout({}).contiguous_suffix_start(), 0u);
  StridedAxes sparse = layout({{2, 1}, {2, 1}, {2, 1}});
  EXPECT_EQ(sparse.sparse_prefix_len(), 0u);
  sparse.axes[1].tag = Sparse("s", 4, 1, "x", 2);
  EXPECT_EQ(sparse.sparse_prefix_len(), 2u);
}

TEST(StridedAxesScaling, ElementAndByteUnits) {
  const struct {
    ElementKind kind;
    StridedAxes shape;
    std::string bytes;
  } cases[] = {
      {ElementKind::Float32, layout({{2, 3}, {3, 1}}, 5), "20:[None=2:12, None=3:4, None=4:1]"},
      {ElementKind::RawInt4, layout({{2, 6}, {6, 1}}, 6), "3:[None=2:3, None=3:1]"},
      {ElementKind::Bfloat16, layout({}, 7), "14:[None=2:1]"},
      {ElementKind::RawInt8, layout({{3, -2}}, 4), "4:[None=3:-2, None=1:1]"},
  };
  for (auto c : cases) {
    c.shape.to_byte_strides(ElementType(c.kind));
    EXPECT_EQ(text(c.shape), c.bytes);
  }
  StridedAxes strides = layout({{2, 8}, {3, -4}}, 3);
  EXPECT_EQ(strides.strides_in_bytes(ElementType(ElementKind::RawInt8)), 8u);
  EXPECT_EQ(text(strides), "3:[None=2:8, None=3:-4]");
  EXPECT_EQ(strides.strides_in_bytes(ElementType(ElementKind::RawInt4)), 4u);
  EXPECT_EQ(text(strides), "3:[None=2:4, None=3:-2]");
  StridedAxes split = layout({{5, 2}}, 1);
  split.split_elements(4);
  EXPECT_EQ(text(split), "4:[None=5:8, None=4:1]");
  split.scale(-1);
  EXPECT_EQ(text(split), "-4:[None=5:-8, None=4:-1]");
  EXPECT_THAT(panic_message([] { layout({}).scale_to_bits(4); }), ::testing::HasSubstr("innermost axis"));
  EXPECT_THAT(panic_message([] { layout({{3, 1}}).scale_to_bits(4); }), ::testing::HasSubstr("whole bytes"));
  EXPECT_THAT(panic_message([] { layout({{3, 1}}).scale_to_bits(12); }), ::testing::HasSubstr("whole bytes"));
  EXPECT_THAT(panic_message([] { layout({}).split_elements(uint64_t{1} << 63); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));
}

}  // namespace
}  // namespace npu_ir_common
