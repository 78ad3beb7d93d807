// The shapes of vector-ops expressions: broadcasting two operands and reducing axes, and the
// ceiling division of an axis by a divisor read from the IR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>
#include <vector>

#include "npu-config/config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir/vector_program/type_checker.h"

namespace npu_ir {
namespace {

using namespace npu_ir_common;  // NOLINT: the shape vocabulary throughout

// Axes keep the order given, and a repeated label is kept as a separate axis, which the division
// test relies on.
Shape tagged(std::vector<std::pair<const char*, uint64_t>> axes) {
  TaggedShape shape;
  for (const auto& [label, size] : axes) shape.inner.push_back(TaggedAxis{AxisTag::new_label(label), size});
  return shape;
}

Shape dynamic(std::vector<std::pair<const char*, SymExpr>> axes) {
  DynamicTaggedShape shape;
  for (auto& [label, size] : axes) shape.inner.push_back(DynamicTaggedAxis{AxisTag::new_label(label), size});
  return shape;
}

// Turns success and failure into one string, so a single expected column can hold both. For a
// reduction it prints only how many positions came back, not which ones.
template <class T>
std::string outcome(const base::Result<T, base::Report>& result) {
  if (!result) return "error: " + result.error().message();
  // The branch must be constexpr: a plain Shape has no shape and positions members to read, so an
  // ordinary if would not compile for it.
  if constexpr (std::is_same_v<T, ReducedShape>)
    return fmt::format("{} {}", result->shape, result->positions.size());
  else
    return fmt::format("{}", *result);
}

TEST(VectorOpsShapes, BroadcastOperandsByTag) {
  const Shape nc = tagged({{"N", 4}, {"C", 8}});
  const SymExpr x = SymExpr::var("x");
  const SymExpr y = SymExpr::var("y");
  // Tagged axes match by label, not by place, and the result takes the order of the operand that
  // includes the other's axes: [C=8, N=4] against [N=4, C=8] gives [N=4, C=8]. Size 1 stretches,
  // other unequal sizes fail. Unlabeled axes match by index from the front, so {3, 4} with {4}
  // compares 3 with 4 and fails, where NumPy would line up the last axes. Symbolic sizes match
  // only when they are the same expression: x against y fails, and so does 5 against x, although
  // the values might agree at run time.
  const std::vector<std::tuple<Shape, Shape, std::string>> cases = {
      {nc, tagged({{"C", 1}}), "[N=4, C=8]"},
      {nc, tagged({{"C", 8}, {"N", 4}}), "[N=4, C=8]"},
      {tagged({{"C", 8}}), nc, "[N=4, C=8]"},
      {nc, tagged({{"C", 3}}), "error: shape should be compatible(lhs: [N=4, C=8], rhs: [C=3])"},
      {tagged({{"H", 2}}), nc, "error: one shape should include all axes in other shape"},
      {tagged({{"N", 1}}), UnlabeledShape{{3, 4}}, "[3, 4]"},
      {tagged({}), tagged({{"N", 1}}), "[]"},
      {UnlabeledShape{{3, 4}}, UnlabeledShape{{4}},
       "error: shape should be compatible(lhs: [0_1=3, 1_1=4], rhs: [0_1=4])"},
      {UnlabeledShape{{4, 1}}, UnlabeledShape{{4, 5}}, "[0_1=4, 1_1=5]"},
      {dynamic({{"N", x}}), dynamic({{"N", SymExpr::constant(1)}, {"C", x}}), "Dynamic[N=x, C=x]"},
      {dynamic({{"N", x}, {"C", x}}), dynamic({{"N", x}}), "Dynamic[N=x, C=x]"},
      {dynamic({{"N", x}, {"C", x}}), dynamic({{"N", y}, {"C", x}}),
       "error: shape should be compatible(lhs: Dynamic[N=x, C=x], rhs: Dynamic[N=y, C=x])"},
      {dynamic({{"N", SymExpr::constant(5)}, {"C", x}}), dynamic({{"N", x}, {"C", x}}),
       "error: shape should be compatible(lhs: Dynamic[N=5, C=x], rhs: Dynamic[N=x, C=x])"},
      {dynamic({{"N", SymExpr::constant(1)}}), nc, "[N=4, C=8]"},
  };
  for (const auto& [lhs, rhs, expected] : cases) {
    // Comparing the printed form also checks the kind of the result: a dynamic operand of size 1
    // merged with a static shape must print without the Dynamic prefix.
    EXPECT_EQ(outcome(broadcast_shape(lhs, rhs)), expected) << fmt::format("{} with {}", lhs, rhs);
  }
}

TEST(VectorOpsShapes, ReduceByPositionOrLabel) {
  const Shape nc = tagged({{"N", 4}, {"C", 8}});
  const auto labels = [](std::vector<const char*> texts) {
    axis_selector::Tag tag;
    for (const char* text : texts) tag.labels.push_back(npu_ir_common::AxisTagLabel::owned(text));
    return AxisSelector(tag);
  };
  // The two selectors differ in what they leave behind. A position keeps the axis with size 1, so
  // {1} turns C=8 into C=1; a label removes the axis, so "C" leaves [N=4]. Repeated positions do
  // no harm, as {0, 1, 0} shows. An empty position list leaves [N=4, C=8] unchanged but is an
  // error on a shape without axes. The trailing 0 is the number of positions returned, which is
  // zero for these shapes.
  const std::vector<std::tuple<Shape, AxisSelector, std::string>> cases = {
      {nc, axis_selector::Position{{1}}, "[N=4, C=1] 0"},
      {nc, axis_selector::Position{{0, 1, 0}}, "[N=1, C=1] 0"},
      {nc, axis_selector::Position{{2}}, "error: undefined axis to reduce"},
      {tagged({}), axis_selector::Position{}, "error: undefined axis to reduce"},
      {nc, axis_selector::Position{}, "[N=4, C=8] 0"},
      {nc, labels({"C"}), "[N=4] 0"},
      {nc, labels({"H"}), "error: undefined axis to reduce"},
      {dynamic({{"N", SymExpr::var("n")}, {"C", SymExpr::constant(8)}}), axis_selector::Position{{0}},
       "Dynamic[N=1, C=8] 0"},
      {dynamic({{"N", SymExpr::var("n")}, {"C", SymExpr::constant(8)}}), labels({"N"}), "Dynamic[C=8] 0"},
  };
  for (const auto& [shape, axes, expected] : cases) {
    EXPECT_EQ(outcome(reduce_shape(shape, axes)), expected) << fmt::format("{}", shape);
  }
}

// A buffer shape of partitioning, in-slice and tail axes (labels and sizes).
BufferShape placed(std::vector<std::pair<const char*, uint64_t>> partitioning,
                   std::vector<std::pair<const char*, uint64_t>> in_slice,
                   std::vector<std::pair<const char*, uint64_t>> tail, uint64_t tail_alignment = 1) {
  const auto part = [](const std::vector<std::pair<const char*, uint64_t>>& axes) {
    // get_if reaches into a temporary Shape, so the value has to be copied out here. The lambda's
    // plain return type makes that copy; returning a reference would leave it dangling. The
    // dereference holds because tagged builds a TaggedShape every time.
    return *tagged(axes).get_if<TaggedShape>();
  };
  // The two leading parts stay empty and print as "[] | []"; the tail alignment is the number in
  // parentheses after the last part.
  return BufferShape{{}, {}, part(partitioning), part(in_slice), part(tail), tail_alignment};
}

// Dereferences the conversion without checking it, so pass only buffers that have a multi-part
// form.
MultiShape multi(const BufferShape& buffer) { return *MultiShape::from_buffer_shape(buffer, true); }

// Goes through the strided form so that the strides are derived from the buffer instead of written
// by hand. With w=8 in the tail, w gets stride 1 and h stride 8, stepping over a whole run of w.
ProjectionShape projection(const BufferShape& buffer) {
  BufferStridedShape strided = *BufferStridedShape::from_buffer_shape(buffer);
  return ProjectionShape{strided.chip_shape,     strided.cluster_shape, strided.partitioning_shape,
                         strided.in_slice_shape, strided.tail_shape,    strided.tail_shape_alignment};
}

TEST(VectorOpsShapes, BroadcastPartitionedLayouts) {
  const BufferShape full = placed({{"p", 4}}, {{"h", 4}}, {{"w", 8}});
  const BufferShape row = placed({{"p", 4}}, {}, {{"w", 8}});
  // Has c where full has h, so neither shape includes the other and the pair must fail.
  const BufferShape other = placed({{"p", 4}}, {{"c", 2}}, {{"w", 8}});
  const BufferShape two_partitions = placed({{"p", 4}, {"q", 2}}, {}, {{"w", 8}});
  const BufferShape narrow = placed({{"p", 2}}, {}, {{"w", 8}});
  // The tail holds 5 elements aligned to 8, unlike the other layouts, whose tails have no padding.
  const BufferShape padded = placed({{"p", 4}}, {{"h", 4}}, {{"w", 5}}, 8);
  // Broadcast both ways: an axis labelled dummy marks the side that is broadcast.
  const BufferShape dummy = placed({{"p", 4}}, {{"dummy_a", 4}}, {{"w", 8}});
  // Which operand each kind of operand pair gives, or the error of the buffer shapes.
  const std::vector<std::tuple<BufferShape, BufferShape, std::string>> cases = {
      {full, row, "lhs"},
      {row, full, "rhs"},
      {full, full, "lhs"},
      // Extra partitioning axes of the longer list are not compared.
      {two_partitions, row, "lhs"},
      {full, dummy, "lhs"},
      {dummy, full, "rhs"},
      {full, other,
       "error: unable to calculate broadcasted shape(lhs: [] | [] | [p=4] | [h=4] | [w=8](1), rhs: [] | [] | [p=4] | "
       "[c=2] | [w=8](1))"},
      {row, narrow,
       "error: shape should be compatible(lhs: [] | [] | [p=4] | [] | [w=8](1), rhs: [] | [] | [p=2] | [] | "
       "[w=8](1))"},
  };
  for (const auto& [lhs, rhs, expected] : cases) {
    // Names the operand the result equals, so one expected column serves buffers, projections and
    // multi-part shapes alike. The left one is tested first, which is why full with itself gives
    // "lhs". The "neither" text keeps an unexpected shape visible in the failure output.
    const auto side = [&](const Shape& l, const Shape& r, const Shape& result_of_lhs, const Shape& result_of_rhs) {
      const base::Result<Shape, base::Report> result = broadcast_shape(l, r);
      if (!result) return "error: " + result.error().message();
      if (*result == result_of_lhs) return std::string("lhs");
      return *result == result_of_rhs ? std::string("rhs") : fmt::format("neither: {}", *result);
    };
    const std::string context = fmt::format("{} with {}", lhs, rhs);
    EXPECT_EQ(side(lhs, rhs, lhs, rhs), expected) << context;
    // Projections report their buffer forms and come back with contiguous strides.
    EXPECT_EQ(side(projection(lhs), projection(rhs), projection(lhs), projection(rhs)), expected) << context;
    // Multi-part shapes print differently in their errors, so the buffer texts in the table cannot
    // be compared with them. One such error is checked on its own after the loop.
    if (expected.starts_with("error")) continue;
    EXPECT_EQ(side(multi(lhs), multi(rhs), multi(lhs), multi(rhs)), expected) << context;
  }
  // In this form the tail no longer stands apart: w, which the buffer prints in its last part,
  // appears under InSlice.
  EXPECT_EQ(outcome(broadcast_shape(multi(row), multi(narrow))),
            "error: shape should be compatible(lhs: [ Partitioning: [p_1=4] | InSlice: [w_1=8] ] (1), rhs: "
            "[ Partitioning: [p_1=2] | InSlice: [w_1=8] ] (1))");
  // A layout that cannot be laid out in the other fails with the stream packing's error.
  EXPECT_THAT(outcome(broadcast_shape(padded, full)), ::testing::HasSubstr("info.offset(0) <= other_info.offset(0)"));
  // A projection and a buffer shape merge as tagged shapes.
  EXPECT_EQ(outcome(broadcast_shape(projection(full), row)), "[p=4, h=4, w=8]");
}

TEST(VectorOpsShapes, ReduceThroughTheMultiPartForm) {
  // Buffer shapes come back only when they fill the configuration's slices.
  npu_config::Config config;
  // The value 4 matches p=4, the partitioning of most of the buffers below. Changing it alone
  // would make their conversion back fail, as it does for the case with p=2.
  config.num_slices = 4;
  // Has to be a named local so that it lives until the end of the test; an unnamed temporary would
  // be gone before the first case ran.
  const npu_config::testing::ScopedConfigOverride four_slices(config);
  // The tail w=8 exactly fills its alignment of 8, so h stays in the in-slice part on the way back
  // unless the reduction touches w.
  const BufferShape buffer = placed({{"p", 4}}, {{"h", 3}}, {{"w", 8}}, 8);
  const auto labels = [](std::vector<const char*> texts) {
    axis_selector::Tag tag;
    for (const char* text : texts) tag.labels.push_back(npu_ir_common::AxisTagLabel::owned(text));
    return AxisSelector(tag);
  };
  // Unlike outcome, this lists the positions themselves. An empty list leaves the space after the
  // shape, which is why many expected strings end in a blank.
  const auto reduced = [](const base::Result<ReducedShape, base::Report>& result) {
    if (!result) return "error: " + result.error().message();
    return fmt::format("{} {}", result->shape, fmt::join(result->positions, ","));
  };
  // Has no in-slice part at all, which makes label reduction fail even though the label p exists
  // in the shape.
  MultiShape partitioning_only =
      MultiShape::from_axes(std::vector<TaggedAxis>{{AxisTag::new_label("p"), 4}}, AxisClass::Partitioning, true);
  // In buffer, p is position 0, h is 1 and w is 2, so 3 is out of range. Labels act differently by
  // class: "h" removes the axis, while "p" leaves p=4 in place and returns its position 0 for the
  // caller. With both, h goes and only the 0 is returned. Unlabeled axes can be picked by their
  // index as text: "0" on {3, 4} leaves the axis of size 4. Reducing the symbolic axis n sets it
  // to 1, so the result has only constant sizes.
  const std::vector<std::tuple<Shape, AxisSelector, std::string>> cases = {
      // Positions count through the classes; the axis stays in its part with size 1.
      {buffer, axis_selector::Position{{1}}, "[] | [] | [p_1=4] | [h_1=1] | [w_1=8](8) "},
      {buffer, axis_selector::Position{{1, 1}}, "[] | [] | [p_1=4] | [h_1=1] | [w_1=8](8) "},
      {placed({{"p", 4}}, {{"h", 3}, {"c", 2}}, {{"w", 8}}, 8), axis_selector::Position{{1, 2}},
       "[] | [] | [p_1=4] | [h_1=1, c_1=1] | [w_1=8](8) "},
      {projection(buffer), axis_selector::Position{{1}}, "0:[] | 0:[] | 0:[p_1=4:8] | 0:[h_1=1:8] | 0:[w_1=8:1](8) "},
      // The tail of size 1 no longer fills its alignment, so the buffer form takes h into it.
      {buffer, axis_selector::Position{{2}}, "[] | [] | [p_1=4] | [] | [h_1=3, w_1=1](8) "},
      // A partitioning of size 1 no longer fills the slices.
      {buffer, axis_selector::Position{{0}}, "error: [] | [] | [p_1=1] | [h_1=3] | [w_1=8](8)"},
      {multi(buffer), axis_selector::Position{{1}}, "[ Partitioning: [p_1=4] | InSlice: [h_1=1, w_1=8] ] (8) "},
      {buffer, axis_selector::Position{{3}}, "error: undefined axis to reduce"},
      // The failing conversion back is the result.
      {placed({{"p", 2}}, {}, {{"w", 8}}, 8), axis_selector::Position{}, "error: [] | [] | [p_1=2] | [] | [w_1=8](8)"},
      // A partitioning label gives its position and stays; an in-slice one leaves.
      {buffer, labels({"p"}), "[] | [] | [p_1=4] | [h_1=3] | [w_1=8](8) 0"},
      {buffer, labels({"h", "p"}), "[] | [] | [p_1=4] | [] | [w_1=8](8) 0"},
      {buffer, labels({"c"}), "error: undefined axis to reduce"},
      {projection(buffer), labels({"h"}), "0:[] | 0:[] | 0:[p_1=4:8] | 0:[] | 0:[w_1=8:1](8) "},
      {multi(buffer), labels({"h"}), "[ Partitioning: [p_1=4] | InSlice: [w_1=8] ] (8) "},
      {partitioning_only, labels({"p"}),
       "error: axis_class InSlice is not member of shape [ Partitioning: [p_1=4] ] (1)"},
      // The unlabeled kinds come back as multi-part shapes, a strided one as a tagged shape.
      {UnlabeledShape{{3, 4}}, axis_selector::Position{}, "[ InSlice: [0_1=3, 1_1=4] ] (1) "},
      {UnlabeledShape{{3, 4}}, labels({"0"}), "[ InSlice: [1_1=4] ] (1) "},
      {DynamicUnlabeledShape{{SymExpr::var("n"), SymExpr::constant(3)}}, axis_selector::Position{{0}},
       "[ InSlice: [dyn_0_1=1, dyn_1_1=3] ] (1) "},
      {StridedShape{{{AxisTag::new_label("h"), 3, 8}, {AxisTag::new_label("w"), 8, 1}}, 0},
       axis_selector::Position{{0}}, "[h_1=1, w_1=8] "},
      {WrappedScalarShape{}, axis_selector::Position{},
       "error: shape WrappedScalarShape is not convertible with BufferShape"},
      // The tail of two axes is one pack of two: it has no valid size of its own.
      {placed({}, {}, {{"h", 2}, {"w", 3}}, 8), axis_selector::Position{{0}}, "error: cannot get mutable valid_size"},
      {TaggedShape{{{AxisTag{NoneTag{}}, 4}}}, labels({"N"}), "error: axis None has no label to reduce by"},
  };
  for (const auto& [shape, axes, expected] : cases) {
    EXPECT_EQ(reduced(reduce_shape(shape, axes)), expected) << fmt::format("{}", shape);
  }
}

TEST(VectorOpsShapes, DivideAnAxisByAnInputDivisor) {
  // The value is copied out of the temporary Shape within this statement, since a pointer from
  // get_if would not outlive it. The label a appears twice on purpose.
  TaggedShape shape = *tagged({{"a", 10}, {"b", 7}, {"a", 9}}).get_if<TaggedShape>();
  // Only the first axis with the label is divided, rounding up: 10 by 4 gives 3, while the second
  // a stays 9 instead of also becoming 3.
  ASSERT_TRUE(shape.try_div_ceil_axis(AxisTag::new_label("a"), 4));
  EXPECT_EQ(fmt::format("{}", shape), "[a=3, b=7, a=9]");
  // A missing label is reported with the current shape and changes nothing, as the next message
  // shows by printing the same sizes.
  EXPECT_EQ(shape.try_div_ceil_axis(AxisTag::new_label("c"), 4).error().message(),
            "tag(c) not found in [a=3, b=7, a=9]");
  // The axis b exists, so this failure comes from the divisor alone: zero is reported as an error
  // instead of being divided by.
  EXPECT_EQ(shape.try_div_ceil_axis(AxisTag::new_label("b"), 0).error().message(),
            "axis b of [a=3, b=7, a=9] divided by 0");

  DynamicTaggedShape symbolic =
      *dynamic({{"a", SymExpr::constant(9)}, {"b", SymExpr::var("n")}}).get_if<DynamicTaggedShape>();
  // Two constants are folded at once, 9 by 2 rounding up to 5. The next division has the unknown
  // n, so it stays in the shape as the expression (n divceil 4).
  ASSERT_TRUE(symbolic.div_axis_ceil(AxisTag::new_label("a"), SymExpr::constant(2)));
  ASSERT_TRUE(symbolic.div_axis_ceil(AxisTag::new_label("b"), SymExpr::constant(4)));
  EXPECT_EQ(fmt::format("{}", symbolic), "Dynamic[a=5, b=(n divceil 4)]");
  EXPECT_EQ(symbolic.div_axis_ceil(AxisTag::new_label("c"), SymExpr::constant(2)).error().message(),
            "tag(c) not found in Dynamic[a=5, b=(n divceil 4)]");
  // A constant zero divisor is refused for symbolic shapes too, with the message in the same form
  // as for static ones.
  EXPECT_EQ(symbolic.div_axis_ceil(AxisTag::new_label("a"), SymExpr::constant(0)).error().message(),
            "axis a of Dynamic[a=5, b=(n divceil 4)] divided by 0");
}

}  // namespace
}  // namespace npu_ir
