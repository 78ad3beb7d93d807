/*
 * Checks the axis records, from printing, equality and JSON reading to splitting, merging,
 * conversion, grouping, selection and the alignment arithmetic beneath them. A split shrinks the
 * axis it is called on to the inner part and returns the outer one, so both are compared, and an
 * axis often carries its state into the next check. Operations that cannot apply return nothing or
 * false and leave the axis as it was. Failed conversions from symbolic values and bad JSON give
 * error values, while zero divisors and overflowing arithmetic panic with a fixed message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/axis/align.h"
#include "npu-ir-common/axis/axis_grouping.h"
#include "npu-ir-common/axis/axis_selector.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {

// GoogleTest finds these printers through the namespace of the argument type, so they must stand
// in npu_ir_common itself and not in the unnamed namespace below. Failed comparisons then show
// axes in their usual short form.
void PrintTo(const StridedAxis& axis, std::ostream* out) { *out << fmt::format("{}", axis); }
void PrintTo(const TaggedAxis& axis, std::ostream* out) { *out << fmt::format("{}", axis); }

namespace {

using namespace tag_test;
using namespace sym_test;

TEST(AxisRecords, PrintedAndRenderedForms) {
  EXPECT_EQ(fmt::format("{}", TaggedAxis{LS("x", 1), 4}), "x_1=4");
  EXPECT_EQ(fmt::format("{:?}", TaggedAxis{L("h"), 32}), "h=32");
  EXPECT_EQ(fmt::format("{}", StridedAxis{LS("x", 1), 4, -8}), "x_1=4:-8");
  EXPECT_EQ(fmt::format("{:?}", base::dbg(std::vector{StridedAxis{None(), 2, 1}})), "[None=2:1]");
  EXPECT_EQ(fmt::format("{}", DynamicTaggedAxis{L("h"), C(2) * V("n")}), "h=(2 * n)");
  // The dynamic strided form names its fields in parentheses, since a symbolic size and stride
  // joined by a colon would be hard to tell apart.
  EXPECT_EQ(fmt::format("{:?}", DynamicStridedAxis{L("h"), V("n"), C(-1)}), "h=(size: n, stride: -1)");
}

TEST(AxisRecords, ListEqualityIsPositional) {
  const std::vector<TaggedAxis> ab = {{L("a"), 2}, {L("b"), 3}};
  const std::vector<TaggedAxis> a = {{L("a"), 2}};
  EXPECT_NE(ab, a);
  EXPECT_EQ(std::vector<TaggedAxis>{}, std::vector<TaggedAxis>{});
  const std::vector<TaggedAxis> c = {{L("c"), 4}};
  const std::vector<TaggedAxis> bc = {{L("b"), 3}, {L("c"), 4}};
  const std::vector<TaggedAxis> abc = {{L("a"), 2}, {L("b"), 3}, {L("c"), 4}};
  // Both sides join to a, b, c, although they are cut at different places and have empty parts in
  // the middle or at the front.
  const std::span<const TaggedAxis> left[] = {ab, {}, c};
  const std::span<const TaggedAxis> right[] = {{}, a, bc};
  const std::span<const TaggedAxis> longer[] = {abc, c};
  EXPECT_TRUE(axis_sequences_equal(left, right));
  // One sequence being a prefix of the other is not enough: the longer one has a second c.
  EXPECT_FALSE(axis_sequences_equal(left, longer));
  // No parts at all equals a single empty part, as both contain no axes.
  EXPECT_TRUE(axis_sequences_equal({}, std::span<const std::span<const TaggedAxis>>(right).first(1)));
}

// The splits of an axis without a buffer stride. The exact split needs a factor that divides the
// size, the ceiling split takes any factor but 0.
TEST(TaggedAxisOps, Splits) {
  TaggedAxis axis{LS("x", 2), 12};
  // 12 divides by 4, leaving 4 inside and 3 outside. The outer label stride is the old one times
  // the factor, 2 * 4 = 8.
  EXPECT_EQ(axis.split_inner(4), (TaggedAxis{LS("x", 8), 3}));
  EXPECT_EQ(axis, (TaggedAxis{LS("x", 2), 4}));
  EXPECT_EQ(axis.split_inner(3), std::nullopt);
  EXPECT_EQ(axis, (TaggedAxis{LS("x", 2), 4}));
  TaggedAxis ceil{L("t"), 10};
  // 10 / 4 rounds up to 3, so the two parts span 12 positions, more than the axis had. A plain
  // label has no stride to scale, so the parts are told apart by the suffixes /o and /i.
  EXPECT_EQ(ceil.split_inner_ceil(4), (TaggedAxis{L("t/o"), 3}));
  EXPECT_EQ(ceil, (TaggedAxis{L("t/i"), 4}));
  EXPECT_EQ(base::testing::panic_message([&] { axis.split_inner(0); }),
            "attempt to calculate the remainder with a divisor of zero");
  EXPECT_EQ(base::testing::panic_message([&] { axis.split_inner_ceil(0); }), "attempt to divide by zero");
  EXPECT_EQ(TaggedAxis::with_label_stride("x", 4, 3), (TaggedAxis{LS("x", 4), 3}));
  // 2^63 is one above the largest signed 64-bit value, so it cannot become a label stride.
  EXPECT_THAT(base::testing::panic_message([] { TaggedAxis::with_label_stride("x", uint64_t{1} << 63, 3); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));
}

TEST(StridedAxisOps, SplitInner) {
  StridedAxis axis{LS("x", 1), 12, 2};
  // Label stride and buffer stride both grow by the factor: 1 * 4 = 4 and 2 * 4 = 8. The inner
  // part keeps its old strides.
  EXPECT_EQ(axis.split_inner(4), (StridedAxis{LS("x", 4), 3, 8}));
  EXPECT_EQ(axis, (StridedAxis{LS("x", 1), 4, 2}));
  EXPECT_EQ(axis.split_inner(5), std::nullopt);
  EXPECT_EQ(axis, (StridedAxis{LS("x", 1), 4, 2}));
  StridedAxis labelled{L("c"), 12, 1};
  EXPECT_EQ(labelled.split_inner(4), (StridedAxis{L("c/o"), 3, 4}));
  EXPECT_EQ(labelled, (StridedAxis{L("c/i"), 4, 1}));
  // An empty axis is refused by an assertion, although 0 divides by 4 and would pass the
  // divisibility test.
  StridedAxis empty{L("c"), 0, 1};
  EXPECT_THAT(base::testing::panic_message([&] { empty.split_inner(4); }), ::testing::StartsWith("assertion failed: "));
  EXPECT_EQ(base::testing::panic_message([&] { labelled.split_inner(0); }),
            "attempt to calculate the remainder with a divisor of zero");
  // A factor beyond the signed range divides nothing.
  StridedAxis huge{L("c"), uint64_t{1} << 63, 1};
  // The factor equals the size here, so divisibility alone would allow the split; the limit on the
  // factor is what prevents it.
  EXPECT_EQ(huge.split_inner(uint64_t{1} << 63), std::nullopt);
}

TEST(StridedAxisOps, StepAndAlign) {
  StridedAxis axis{L("t"), 10, 3};
  axis.step_by(4);
  // Every fourth position of 0 to 9 is 0, 4 and 8, so the size is 10 / 4 rounded up, 3. The buffer
  // stride becomes 3 * 4 = 12.
  EXPECT_EQ(axis, (StridedAxis{L("t"), 3, 12}));
  axis.step_by(1);
  EXPECT_EQ(axis, (StridedAxis{L("t"), 3, 12}));
  EXPECT_EQ(base::testing::panic_message([&] { axis.step_by(0); }), "attempt to divide by zero");
  EXPECT_THAT(base::testing::panic_message([&] { axis.step_by(uint64_t{1} << 63); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));
  // Neither panic above has left the axis with a changed size or stride.
  EXPECT_EQ(axis, (StridedAxis{L("t"), 3, 12}));
  for (const auto& [size, alignment, aligned] : {std::tuple{10u, 4u, 12u}, {12u, 4u, 12u}, {1u, 8u, 8u}}) {
    StridedAxis a{None(), size, 1};
    a.align_size_up(alignment);
    EXPECT_EQ(a.size, aligned);
  }
  EXPECT_EQ(base::testing::panic_message([&] { axis.align_size_up(0); }), "attempt to divide by zero");
}

TEST(StridedAxisOps, SplitWindow) {
  // A window of 3 fits at 10 - 3 + 1 = 8 places. The extremes are a window of 1, which leaves all
  // 10, and one of 10, which leaves a single place. Both axes keep the old buffer stride because
  // neighbouring windows overlap.
  for (const auto& [window, sliding] : {std::pair{3u, 8u}, {1u, 10u}, {10u, 1u}}) {
    StridedAxis axis{L("t"), 10, 1};
    const auto window_axis = axis.split_window(window, L("t/f"), L("t/w"));
    ASSERT_TRUE(window_axis.has_value());
    EXPECT_EQ(*window_axis, (StridedAxis{L("t/w"), window, 1}));
    EXPECT_EQ(axis, (StridedAxis{L("t/f"), sliding, 1}));
  }
  // A window larger than the axis would wrap the size; it is refused.
  StridedAxis axis{L("t"), 10, 1};
  // The number of places would be 10 - 12 + 1, which is negative and cannot be an unsigned size.
  const auto refused = axis.split_window(12, L("t/f"), L("t/w"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "window 12 is larger than the axis t=10:1");
  EXPECT_EQ(axis, (StridedAxis{L("t"), 10, 1}));
}

// A merge needs the outer axis to continue the inner one in both respects: inner label stride
// times inner size must give the outer label stride, and the same must hold for the buffer
// strides. In the first case both are 1 * 4 = 4 and the sizes give 4 * 3 = 12. The limit is
// inclusive, so 12 passes and 11 refuses. Broadcast axes meet the rule with stride 0, as 0 * 4 =
// 0.
TEST(StridedAxisOps, MergeOuter) {
  const struct {
    StridedAxis inner, outer;
    uint64_t limit;
    std::optional<StridedAxis> merged;
  } cases[] = {
      {{LS("x", 1), 4, 1}, {LS("x", 4), 3, 4}, 12, StridedAxis{LS("x", 1), 12, 1}},
      {{LS("x", 1), 4, 1}, {LS("x", 4), 3, 4}, 11, std::nullopt},
      {{LS("x", 1), 4, 1}, {LS("x", 2), 3, 4}, 12, std::nullopt},
      {{L("x/i"), 4, 1}, {L("x/o"), 3, 4}, 12, StridedAxis{L("x/o+x/i"), 12, 1}},
      {{L("x/i"), 4, 1}, {L("x/o"), 3, 5}, 12, std::nullopt},
      {{L("x"), 4, 1}, {LS("x", 4), 3, 4}, 12, std::nullopt},
      {{Broadcast(), 4, 0}, {Broadcast(), 3, 0}, 12, StridedAxis{Broadcast(), 12, 0}},
      // Every check passes but the tags do not merge: nothing changes.
      {{Sym("n", C(1)), 4, 1}, {Sym("n", C(1)), 3, 4}, 12, std::nullopt},
      // The merged size overflows: refused, not wrapped.
      {{L("x"), uint64_t{1} << 40, 1}, {L("x"), uint64_t{1} << 40, int64_t{1} << 40}, UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    StridedAxis axis = c.inner;
    EXPECT_EQ(axis.merge_outer(c.outer, c.limit), c.merged.has_value()) << fmt::format("{} into {}", c.outer, c.inner);
    // A refused merge must leave the inner axis exactly as it was, so the fallback value is the
    // input.
    EXPECT_EQ(axis, c.merged.value_or(c.inner));
  }
}

TEST(StridedAxisOps, SplitAround) {
  const StridedAxis axis{L("t"), 24, 1};
  // The given axis becomes the middle of three. Inside it lie 2 / 1 = 2 positions at stride 1,
  // outside it 24 / (3 * 2) = 4 at stride 3 * 2 = 6, and 4 * 3 * 2 gives back the 24.
  EXPECT_EQ(axis.split_around({L("t"), 3, 2}), std::pair(StridedAxis{L("t"), 4, 6}, StridedAxis{L("t"), 2, 1}));
  // A stride of 5 does not fit into 24 evenly. A different label or a negative stride likewise
  // yields nothing, not a panic.
  EXPECT_EQ(axis.split_around({L("t"), 1, 5}), std::nullopt);
  EXPECT_EQ(axis.split_around({L("u"), 3, 2}), std::nullopt);
  EXPECT_EQ(axis.split_around({L("t"), 3, -2}), std::nullopt);
  // The stride of the given axis is taken modulo the stride of this one, so a zero stride here
  // panics. With -1 and the lowest value the same remainder overflows, and a zero size in the
  // given axis makes the later divisor 0.
  EXPECT_EQ(base::testing::panic_message([] { StridedAxis{L("t"), 4, 0}.split_around({L("t"), 2, 2}); }),
            "attempt to calculate the remainder with a divisor of zero");
  EXPECT_EQ(base::testing::panic_message(
                [] { StridedAxis{L("t"), 4, -1}.split_around({L("t"), 2, std::numeric_limits<int64_t>::min()}); }),
            "attempt to calculate the remainder with overflow");
  EXPECT_EQ(base::testing::panic_message([] { StridedAxis{L("t"), 4, 1}.split_around({L("t"), 0, 2}); }),
            "attempt to calculate the remainder with a divisor of zero");
}

// The buffer stride moves into the tag by multiplication: l with stride 3 becomes l_3, and l_2
// becomes l_6. A constant symbolic stride behaves like a numeric one, and a sparse tag scales its
// outer stride, 2 * 3 = 6. A tag of None simply loses the stride. Symbolic variables and negative
// products have no tagged form.
TEST(AxisConversions, StridedToTagged) {
  const struct {
    StridedAxis axis;
    std::optional<TaggedAxis> tagged;
  } cases[] = {
      {{None(), 4, 3}, TaggedAxis{None(), 4}},
      {{L("l"), 4, 3}, TaggedAxis{LS("l", 3), 4}},
      {{LS("l", 2), 4, 3}, TaggedAxis{LS("l", 6), 4}},
      {{Sym("l", C(2)), 4, 3}, TaggedAxis{LS("l", 6), 4}},
      {{Sym("l", V("n")), 4, 3}, std::nullopt},
      {{Sym("l", C(-2)), 4, 3}, std::nullopt},
      {{Sparse("s", 1, 2, "l", 2), 4, 3}, TaggedAxis{Sparse("s", 1, 2, "l", 6), 4}},
      {{L("l"), 4, -1}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.axis.to_tagged_axis(), c.tagged) << fmt::format("{}", c.axis);
}

TEST(AxisConversions, DynamicToStatic) {
  EXPECT_EQ((TaggedAxis{L("h"), 4}).to_dynamic(), (DynamicTaggedAxis{L("h"), C(4)}));
  // The conversion also resolves the tag: a symbolic stride that is the constant 2 becomes an
  // ordinary label stride.
  EXPECT_EQ((DynamicTaggedAxis{Sym("h", C(2)), C(4)}).to_tagged_axis().value(), (TaggedAxis{LS("h", 2), 4}));
  // Two failures are told apart: a value that is not a constant, and a constant that does not fit,
  // such as a size of -1. The tag can cause the first one as well as the size.
  EXPECT_EQ((DynamicTaggedAxis{L("h"), V("n")}).to_tagged_axis().error().message(), "SymExpr is not a constant");
  EXPECT_EQ((DynamicTaggedAxis{L("h"), C(-1)}).to_tagged_axis().error().message(),
            "out of range integral type conversion attempted");
  EXPECT_EQ((DynamicTaggedAxis{Sym("h", V("k")), C(4)}).to_tagged_axis().error().message(),
            "SymExpr is not a constant");
  // A buffer stride may be negative, a size may not.
  EXPECT_EQ((DynamicStridedAxis{L("h"), C(4), C(-2)}).to_strided_axis().value(), (StridedAxis{L("h"), 4, -2}));
  EXPECT_EQ((DynamicStridedAxis{L("h"), C(4), V("s")}).to_strided_axis().error().message(),
            "SymExpr is not a constant");
  EXPECT_EQ((DynamicStridedAxis{L("h"), C(-4), C(1)}).to_strided_axis().error().message(),
            "out of range integral type conversion attempted");
}

// Parses and reads in one step. The parsed document ends with the call, so the record is returned
// by value.
template <class T>
base::Result<T, base::json::ReadError> read_json_text(std::string_view text) {
  auto doc = base::json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return base::json::read<T>(doc->root());
}

TEST(AxisRecordsJson, Readers) {
  using base::json::ReadError;
  using base::json::read_error::FieldError;
  using base::json::read_error::FieldErrors;
  const ReadError missing = base::json::read_error::MissingMember{};
  const ReadError out_of_range = base::json::read_error::OutOfRange{};
  EXPECT_EQ(read_json_text<StridedAxis>(R"({"tag": "None", "size": 3, "stride": -2})").value(),
            (StridedAxis{None(), 3, -2}));
  EXPECT_EQ(read_json_text<TaggedAxis>(R"({"tag": {"Label": {"inner": {"inner": "h"}}}, "size": 3})").value(),
            (TaggedAxis{L("h"), 3}));
  EXPECT_EQ(
      read_json_text<DynamicStridedAxis>(R"({"tag": "Dummy", "size": {"Var": "n"}, "stride": {"Const": 1}})").value(),
      (DynamicStridedAxis{Dummy(), V("n"), C(1)}));
  // A reader goes on after a bad member and reports all of them together, so one text can test two
  // errors; members that read well are not listed. The stride 9223372036854775808 is 2^63, one too
  // large for a signed value, while 1.5 is a number without an integer conversion and "1" is not a
  // number at all. A text that is no object gives a single error without a member list.
  const struct {
    base::Result<StridedAxis, ReadError> result;
    ReadError error;
  } cases[] = {
      {read_json_text<StridedAxis>(R"({"tag": "None", "size": -3})"),
       FieldErrors{{FieldError{"size", out_of_range}, FieldError{"stride", missing}}}},
      {read_json_text<StridedAxis>(R"({"tag": "Label", "size": 3, "stride": 9223372036854775808})"),
       FieldErrors{
           {FieldError{"tag", base::json::read_error::MissingVariantContent{}}, FieldError{"stride", out_of_range}}}},
      {read_json_text<StridedAxis>(R"({"tag": 1, "size": 3, "stride": 1.5})"),
       FieldErrors{{FieldError{"tag", ReadError::wrong_kind("enum variant")},
                    FieldError{"stride", base::json::read_error::NoConversion{}}}}},
      {read_json_text<StridedAxis>(R"({"size": 3, "stride": "1"})"),
       FieldErrors{{FieldError{"tag", missing}, FieldError{"stride", ReadError::wrong_kind("integer")}}}},
      {read_json_text<StridedAxis>(R"([1, 2])"), ReadError::wrong_kind("object")},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error(), c.error) << base::json::to_string(c.result.error());
  }
  const auto dynamic = read_json_text<DynamicTaggedAxis>(R"({"tag": "None", "size": {"Const": 1.5}})");
  ASSERT_FALSE(dynamic.has_value());
  // The error is listed under size itself; the Const level inside the symbolic value does not
  // appear.
  EXPECT_EQ(dynamic.error(), ReadError(FieldErrors{{FieldError{"size", base::json::read_error::NoConversion{}}}}));
}

TEST(AxisGrouping, ByLabel) {
  const std::vector<StridedAxis> strided = {
      {L("a/o"), 2, 8}, {Broadcast(), 3, 0}, {LS("b", 1), 4, 2}, {L("a/i"), 8, 1}};
  const auto by_base = group_axes_by_base_label(strided);
  ASSERT_EQ(by_base.size(), 2u);
  // The groups hold pointers into the input list, so that list must outlive them. a/o and a/i meet
  // under their base label a.
  EXPECT_THAT(*by_base.find(AxisTagLabel::owned("a")), ::testing::ElementsAre(&strided[0], &strided[3]));
  // Shared and owned labels with the same text are the same key, so either form finds the group.
  EXPECT_THAT(*by_base.find(AxisTagLabel::shared("b")), ::testing::ElementsAre(&strided[2]));
  EXPECT_EQ(by_base.begin()->first.text(), "a");
  const std::vector<StridedAxis> unnamed = {{None(), 2, 1}};
  // The Broadcast axis above was passed over without a group, but an axis tagged None has no label
  // to group by and panics.
  EXPECT_EQ(base::testing::panic_message([&] { group_axes_by_base_label(unnamed); }),
            "called `Option::unwrap()` on a `None` value");

  const std::vector<TaggedAxis> tagged = {{L("a/o"), 2}, {Dummy(), 3}, {L("a/i"), 4}, {None(), 5}};
  const auto by_optional = group_tagged_axes_by_base_label(tagged);
  ASSERT_EQ(by_optional.size(), 2u);
  // This variant accepts axes without a label: Dummy and None gather under the empty key instead
  // of causing a panic.
  EXPECT_THAT(*by_optional.find(std::nullopt), ::testing::ElementsAre(tagged[1], tagged[3]));
  EXPECT_THAT(*by_optional.find(AxisTagLabel::owned("a")), ::testing::ElementsAre(tagged[0], tagged[2]));

  const std::vector<TaggedAxis> labelled = {{LabelTag{AxisTagLabel::shared("W")}, 2}, {L("a/o"), 3}, {LS("W", 2), 4}};
  const auto by_label = group_tagged_axes_by_label(labelled);
  ASSERT_EQ(by_label.size(), 2u);
  // The key is the label of the first axis in the group, here the shared W, even though the later
  // W_2 brings an owned label of its own.
  EXPECT_TRUE(by_label.begin()->first.inner.is_shared());
  // The label stride is not part of the key, so W and W_2 share a group, while a/o forms one of
  // its own.
  EXPECT_THAT(*by_label.find(AxisTagLabel::owned("W")), ::testing::ElementsAre(labelled[0], labelled[2]));
  EXPECT_EQ(base::testing::panic_message([&] { group_tagged_axes_by_label(tagged); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(AxisSelector, Positions) {
  const std::vector<StridedAxis> axes = {{L("a"), 2, 3}, {L("b"), 3, 1}, {L("a"), 4, 1}};
  const std::span<const StridedAxis> list = axes;
  const struct {
    AxisSelector selector;
    std::optional<std::size_t> position;
  } cases[] = {
      {IndexSelector{2}, 2},
      {IndexSelector{3}, std::nullopt},
      {TagSelector{L("a")}, 0},
      {TagSelector{L("c")}, std::nullopt},
      {LastSelector{}, 2},
      {LastIndexSelector{1}, 1},
      {LastIndexSelector{3}, std::nullopt},
      {AfterLastSelector{}, 3},
  };
  // TagSelector takes the first match, 0, though the axis at 2 has the same tag. LastIndexSelector
  // counts back from the end, so 1 means 3 - 1 - 1 = 1, and 3 reaches before the start and selects
  // nothing. AfterLast gives 3, one past the last axis, so its result may not be used to index the
  // list.
  for (const auto& c : cases) EXPECT_EQ(c.selector.position_in(list), c.position) << fmt::format("{:?}", c.selector);
  // In an empty list there is no last axis, and the position must not wrap around below zero.
  EXPECT_EQ(AxisSelector(LastSelector{}).position_in(std::span<const StridedAxis>()), std::nullopt);
  EXPECT_EQ(fmt::format("{:?}", AxisSelector(IndexSelector{3})), "Index(3)");
  EXPECT_EQ(fmt::format("{:?}", AxisSelector(LastIndexSelector{1})), "LastIndex(1)");
  EXPECT_EQ(fmt::format("{:?}", AxisSelector(AfterLastSelector{})), "AfterLast");
  EXPECT_EQ(fmt::format("{:?}", AxisSelector(TagSelector{Dummy()})), "Tag(Dummy)");
}

TEST(Alignment, Arithmetic) {
  EXPECT_EQ(div_ceil(10, 4), 3u);
  EXPECT_EQ(div_ceil(12, 4), 3u);
  EXPECT_EQ(div_ceil(0, 4), 0u);
  EXPECT_EQ(align_up(10, 4), 12u);
  EXPECT_EQ(align_up(12, 4), 12u);
  EXPECT_EQ(align_up(1, 8), 8u);
  // Zero is already a multiple of every alignment and must not be raised to the first one.
  EXPECT_EQ(align_up(0, 8), 0u);
  EXPECT_EQ(align_up(0, 3), 0u);
  EXPECT_EQ(align_up(7, 3), 9u);
  EXPECT_TRUE(is_multiple<int64_t>(-12, 4));
  EXPECT_FALSE(is_multiple<uint64_t>(12, 5));
  EXPECT_EQ(base::testing::panic_message([] { div_ceil(1, 0); }), "attempt to divide by zero");
  EXPECT_EQ(base::testing::panic_message([] { align_up(1, 0); }), "attempt to divide by zero");
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Adding the divisor minus one before dividing would wrap at this value; the result has to be
  // exact up to the top of the range.
  EXPECT_EQ(div_ceil(kMax, 2), uint64_t{1} << 63);
  EXPECT_EQ(div_ceil(kMax, kMax), 1u);
  EXPECT_EQ(align_up(kMax, 1), kMax);
  // 2^64 - 1 divides by 3, so the largest value is itself a valid result. With alignment 4 the
  // next multiple is 2^64, which does not fit, and the call panics.
  EXPECT_EQ(align_up(kMax - 1, 3), kMax);
  EXPECT_EQ(base::testing::panic_message([] { align_up(kMax - 1, 4); }), "attempt to add with overflow");
  EXPECT_EQ(base::testing::panic_message([] { is_multiple<uint64_t>(1, 0); }),
            "attempt to calculate the remainder with a divisor of zero");
  // The remainder itself would be 0, but the division behind it overflows in signed arithmetic.
  EXPECT_EQ(base::testing::panic_message([] { is_multiple<int64_t>(std::numeric_limits<int64_t>::min(), -1); }),
            "attempt to calculate the remainder with overflow");
}

TEST(Alignment, UnravelOffset) {
  const std::vector<StridedAxis> axes = {{None(), 2, 12}, {None(), 3, 4}, {None(), 4, 1}};
  int64_t offset = 23;
  // The offset is both input and output: 23 = 1 * 12 + 2 * 4 + 3 * 1, and what no axis could take
  // is left in it, here 0.
  EXPECT_THAT(unravel_offset(offset, axes), ::testing::ElementsAre(1, 2, 3));
  EXPECT_EQ(offset, 0);
  const std::vector<StridedAxis> two = {{None(), 2, 4}, {None(), 4, 1}};
  offset = 5;
  EXPECT_THAT(unravel_offset(offset, two), ::testing::ElementsAre(1, 1));
  const std::vector<StridedAxis> zero = {{None(), 2, 0}};
  // The earlier call has used the offset up to 0, but a zero stride panics whatever the offset is.
  EXPECT_EQ(base::testing::panic_message([&] { unravel_offset(offset, zero); }), "attempt to divide by zero");
  const std::vector<StridedAxis> negative = {{None(), 2, -1}};
  offset = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(base::testing::panic_message([&] { unravel_offset(offset, negative); }), "attempt to divide with overflow");
  offset = -5;
  // -5 / 4 gives the index -1, which cannot be converted to an unsigned one.
  // split_offset_by_strides returns signed indices and accepts the same offset.
  EXPECT_THAT(base::testing::panic_message([&] { unravel_offset(offset, two); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));
}

}  // namespace
}  // namespace npu_ir_common
