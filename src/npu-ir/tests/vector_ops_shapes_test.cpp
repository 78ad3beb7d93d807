// The shapes of vector-ops expressions: broadcasting two operands and reducing axes, and the
// ceiling division of an axis by a divisor read from the IR.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "npu-ir-common/shape/shape.h"
#include "npu-ir/vector_program/type_checker.h"

namespace npu_ir {
namespace {

using namespace npu_ir_common;  // NOLINT: the shape vocabulary throughout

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

template <class T>
std::string outcome(const base::Result<T, base::Report>& result) {
  if (!result) return "error: " + result.error().message();
  if constexpr (std::is_same_v<T, ReducedShape>)
    return fmt::format("{} {}", result->shape, result->positions.size());
  else
    return fmt::format("{}", *result);
}

TEST(VectorOpsShapes, BroadcastOperandsByTag) {
  const Shape nc = tagged({{"N", 4}, {"C", 8}});
  const SymExpr x = SymExpr::var("x");
  const SymExpr y = SymExpr::var("y");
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

TEST(VectorOpsShapes, DivideAnAxisByAnInputDivisor) {
  TaggedShape shape = *tagged({{"a", 10}, {"b", 7}, {"a", 9}}).get_if<TaggedShape>();
  ASSERT_TRUE(shape.try_div_ceil_axis(AxisTag::new_label("a"), 4));
  EXPECT_EQ(fmt::format("{}", shape), "[a=3, b=7, a=9]");
  EXPECT_EQ(shape.try_div_ceil_axis(AxisTag::new_label("c"), 4).error().message(),
            "tag(c) not found in [a=3, b=7, a=9]");
  EXPECT_EQ(shape.try_div_ceil_axis(AxisTag::new_label("b"), 0).error().message(),
            "axis b of [a=3, b=7, a=9] divided by 0");

  DynamicTaggedShape symbolic =
      *dynamic({{"a", SymExpr::constant(9)}, {"b", SymExpr::var("n")}}).get_if<DynamicTaggedShape>();
  ASSERT_TRUE(symbolic.div_axis_ceil(AxisTag::new_label("a"), SymExpr::constant(2)));
  ASSERT_TRUE(symbolic.div_axis_ceil(AxisTag::new_label("b"), SymExpr::constant(4)));
  EXPECT_EQ(fmt::format("{}", symbolic), "Dynamic[a=5, b=(n divceil 4)]");
  EXPECT_EQ(symbolic.div_axis_ceil(AxisTag::new_label("c"), SymExpr::constant(2)).error().message(),
            "tag(c) not found in Dynamic[a=5, b=(n divceil 4)]");
  EXPECT_EQ(symbolic.div_axis_ceil(AxisTag::new_label("a"), SymExpr::constant(0)).error().message(),
            "axis a of Dynamic[a=5, b=(n divceil 4)] divided by 0");
}

}  // namespace
}  // namespace npu_ir
