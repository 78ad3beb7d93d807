// The shape enumeration: its stored and printed forms, the accessors and conversions, and the
// queries over all fifteen kinds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "base/testing/panic_message.h"
#include "npu-config/config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/multi_shape_builders.h"
#include "npu-ir-common/tests/shape_test_support.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using namespace sym_test;
using base::testing::panic_message;
using shape_test::read_outcome;

std::string text(const auto& value) { return fmt::format("{}", value); }

std::string list(const std::vector<uint64_t>& values) { return fmt::format("[{}]", fmt::join(values, ",")); }

// What a query gives: its value as text, "error: " and the report, or "fatal: " and the first
// line of the fatal text.
template <class F>
std::string outcome(F query) {
  try {
    const auto value = query();
    if constexpr (requires {
                    value.has_value();
                    value.error().message();
                  }) {
      if (!value) return "error: " + value.error().message();
      return text(*value);
    } else {
      return text(value);
    }
  } catch (const base::Panic& panic) {
    const std::string& message = panic.message();
    return "fatal: " + message.substr(0, message.find('\n'));
  }
}

StridedAxes part(std::vector<StridedAxis> axes, int64_t base = 0) { return {std::move(axes), base}; }

// One shape of each kind, in kind order.
std::vector<Shape> one_of_each_kind() {
  LabeledShape labeled;
  labeled.axis_size_map.inner = {{AxisLabel::Batch, 2}, {AxisLabel::Channel, 3}};
  BufferShape buffer;
  buffer.partitioning_shape.inner = {{L("p"), 3}};
  buffer.in_slice_shape.inner = {{L("h"), 5}};
  buffer.tail_shape.inner = {{L("w"), 3}};
  buffer.tail_shape_alignment = 4;
  BufferShape split_inner;
  split_inner.in_slice_shape.inner = {{L("h"), 3}};
  split_inner.tail_shape.inner = {{L("w"), 3}};
  split_inner.tail_shape_alignment = 4;
  MultiShape multi;
  multi.shape = {{AxisClass::InSlice, {multi_test::A("h", 2), multi_test::A("w", 4)}}};
  return {
      labeled,
      UnlabeledShape{{2, 3}},
      DynamicUnlabeledShape{{C(2), C(3)}},
      ProjectionShape{{}, {}, part({{L("p"), 4, 16}}), part({{L("c"), 3, 4}}), part({{L("w"), 3, 1}}), 4},
      buffer,
      TaggedShape{{{L("a"), 2}, {L("b"), 3}}},
      DynamicTaggedShape{{{L("a"), C(2)}, {L("b"), C(3)}}},
      StridedShape{{{L("a"), 2, 4}, {L("b"), 3, 1}}, 1},
      DynamicStridedShape{{{None(), C(2), C(3)}, {None(), C(3), C(1)}}, 0},
      Shape(WrappedScalarShape{}),
      BufferStridedShape{{}, {}, {}, part({{L("h"), 3, 4}}, 5), part({{L("w"), 4, 1}}), 0},
      multi,
      SplitShape{TaggedShape{{{L("s"), 2}}}, split_inner},
      DramShape{TaggedShape{{{L("c"), 2}}}, StridedShape{{{L("a"), 4, 1}}, 2}},
      SplitDramShape{StridedShape{{{L("x"), 2, 100}}, 0}, DramShape{{}, StridedShape{{{L("a"), 4, 1}}, 0}}, {}},
  };
}

TEST(Shapes, QueriesOverAllKinds) {
  const auto row = [](const Shape& s) {
    const ElementType f32 = ElementKind::Float32;
    return std::vector<std::string>{
        outcome([&] { return s.ndim(); }),
        outcome([&] { return s.index(AxisIndex{0}); }),
        outcome([&] { return list(s.to_sizes()); }),
        outcome([&] { return list(s.axis_sizes()); }),
        outcome([&] { return s.num_elements(); }),
        outcome([&] { return s.volume(); }),
        outcome([&] { return s.size_in_bytes(f32); }),
        outcome([&] { return list(s.to_strides()); }),
        outcome([&] {
          const auto [form, offset] = s.to_shape_with_stride().value();
          return fmt::format("{}/{}+{}", list(form.shape), list(form.stride), offset);
        }),
    };
  };
  using R = std::vector<std::string>;
  const std::string dynamic_strided =
      "fatal: not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape";
  const std::vector<R> expected = {
      {"2", "2", "[2,3]", "[2,3]", "6", "6", "24", "[3,1]", "[2,3]/[3,1]+0"},
      {"2", "2", "[2,3]", "[2,3]", "6", "6", "24", "[3,1]", "[2,3]/[3,1]+0"},
      {"2", "fatal: not implemented: Unimplemented for Shape kind, DynamicUnlabeledShape", "[2,3]", "[2,3]", "6", "6",
       "24", "[3,1]", "[2,3]/[3,1]+0"},
      {"3", "4", "[4,3,3]", "[4,3,3]", "36", "48", "192", "[12,4,1]", "[4,3,3]/[12,4,1]+0"},
      {"3", "3", "[3,5,3]", "[3,5,4]", "45", "80", "320", "[20,4,1]", "[3,5,3]/[20,4,1]+0"},
      {"2", "2", "[2,3]", "[2,3]", "6", "6", "24", "[3,1]", "[2,3]/[3,1]+0"},
      {"2", "fatal: not implemented: Unimplemented for Shape kind, DynamicTaggedShape", "[2,3]", "[2,3]", "6", "6",
       "24", "[3,1]", "[2,3]/[3,1]+0"},
      {"2", "2", "[2,3]", "[2,3]", "6", "8", "32", "[4,1]", "[2,3]/[4,1]+1"},
      {"2", "fatal: not implemented: Unimplemented for Shape kind, DynamicStridedShape", dynamic_strided, "[2,3]",
       dynamic_strided, "6", "24", "[3,1]", dynamic_strided},
      {"0", "fatal: WrappedScalarShape does not support index", "[]", "[]", "1", "1", "4", "[]", "[]/[]+0"},
      {"2", "3", "[3,4]", "fatal: not implemented", "12", "17", "68", "fatal: not implemented", "[3,4]/[4,1]+5"},
      {"2", "2", "[2,4]", "[2,4]", "8", "8", "32", "[4,1]", "fatal: not yet implemented"},
      {"3", "2", "[2,3,4]", "[2,3,4]", "24", "24", "96", "[12,4,1]", "[2,3,3]/[12,4,1]+0"},
      {"2", "2", "[2,4]", "[2,4]", "8", "12", "48", "[4,1]", "[2,4]/[6,1]+2"},
      {"2", "fatal: not implemented: Unimplemented for Shape kind, SplitDramShape", "[2,4]", "[2,4]", "8", "8", "32",
       "[4,1]", "[2,4]/[4,1]+0"},
  };
  const std::vector<Shape> shapes = one_of_each_kind();
  ASSERT_EQ(shapes.size(), kShapeKindCount);
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    EXPECT_EQ(shapes[k].kind(), static_cast<ShapeKind>(k));
    EXPECT_EQ(row(shapes[k]), expected[k]) << base::reflect::enumerator_name(shapes[k].kind());
  }
}

TEST(Shapes, ByteSizes) {
  const ElementType int4(ElementKind::Int4, QuantizationInfo{{{-1.0, 1.0}}, {}});
  const Shape seven = UnlabeledShape{{7}};
  EXPECT_EQ(seven.size_in_bytes(int4).value(), 4u);
  EXPECT_THAT(panic_message([&] { (void)seven.size_in_bytes(ElementKind::RawInt9); }),
              testing::StartsWith("i9 has two types of size_in_bytes"));
  EXPECT_EQ(seven.calculation_size_in_bytes(ElementKind::RawInt9).value(), 14u);
  EXPECT_EQ(seven.codegen_size_in_bytes(ElementKind::RawInt9).value(), 7u);
  EXPECT_EQ(panic_message([&] { (void)seven.size_in_bytes(ElementKind::RawInt5); }),
            "size_in_bytes of i5 should not be used");
  EXPECT_EQ(seven.calculation_size_in_bytes(ElementKind::RawInt5).value(), 7u);
  EXPECT_EQ(seven.codegen_size_in_bytes(ElementKind::RawInt5).value(), 4u);
  EXPECT_EQ(Shape(WrappedScalarShape{}).size_in_bytes(int4).value(), 1u);
  EXPECT_EQ(Shape(UnlabeledShape{{uint64_t{1} << 40, uint64_t{1} << 40}}).num_elements().error().message(),
            "the element count of [1099511627776, 1099511627776] exceeds 64 bits");
  EXPECT_EQ(Shape(UnlabeledShape{{uint64_t{1} << 62}}).size_in_bytes(ElementKind::Float32).error().message(),
            "4611686018427387904 elements of f32 take more bytes than 64 bits count");
}

TEST(ShapesJson, KindsByName) {
  const struct {
    std::string_view json;
    std::string_view outcome;
  } cases[] = {
      {R"("WrappedScalarShape")", "WrappedScalarShape"},
      {R"({"WrappedScalarShape": null})", "WrappedScalarShape"},
      {R"("StridedShape")", "error: missing enum variant content"},
      {R"("Scalar")", "error: unknown enum variant"},
      {R"(3)", "error: invalid value (enum variant expected)"},
      {R"({"StridedShape": {"inner": {"axes": [], "offset": 0}}})", "StridedShape { inner: offset: 0, [] }"},
      {R"({"StridedShape": {}})", "error: field errors (inner: missing field)"},
      {R"({"StridedShape": 5})", "error: invalid value (object expected)"},
      {R"({"StridedShape": {"inner": {"axes": [], "offset": -1}}})",
       "error: field errors (inner: field errors (offset: value is out of bounds))"},
      // Declaration order decides, not document order.
      {R"({"TaggedShape": {"inner": {"inner": []}}, "LabeledShape": {"inner": {"axis_size_map": {"inner": {}}}}})",
       "LabeledShape { inner: LabeledShape { axis_size_map: AxisSizeMap { inner: {} } } }"},
      {R"({"LabeledShape": {"inner": {"axis_size_map": {"inner": {"batch": 1}}}}})",
       "error: field errors (inner: field errors (axis_size_map: field errors (inner: invalid value (key "
       "expected))))"},
      {R"({"MultiShape": {"inner": {"shape": [["InSlice", []]], "packing": {"map": []}, "tail_alignment": 8,
           "calculation_buffer_config": "NoConfig"}}})",
       "MultiShape { inner: [ InSlice: [] ] (8) }"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome<Shape>(c.json), c.outcome) << c.json;
}

TEST(Shapes, PrintedForms) {
  const std::vector<Shape> shapes = one_of_each_kind();
  std::vector<std::string> printed;
  for (const Shape& shape : shapes) printed.push_back(text(shape));
  EXPECT_THAT(printed,
              testing::ElementsAre(
                  "[2x3] NxC", "[2, 3]", "Dynamic[2, 3]", "0:[] | 0:[] | 0:[p=4:16] | 0:[c=3:4] | 0:[w=3:1](4)",
                  "[] | [] | [p=3] | [h=5] | [w=3](4)", "[a=2, b=3]", "Dynamic[a=2, b=3]", "offset: 1, [a=2:4, b=3:1]",
                  "offset: 0, Dynamic[None=(size: 2, stride: 3), None=(size: 3, stride: 1)]", "WrappedScalarShape",
                  "BufferStridedShape\n0:[]\n5:[h=3:4]\n0:[w=4:1]\ntail_shape_alignment: 0",
                  "[ InSlice: [h_1=2, w_1=4] ] (8)", "[s=2] | [] | [] | [] | [h=3] | [w=3](4)",
                  "DramShape { inter_chip_axes: [c=2], intra_chip_axes: offset: 2, [a=4:1] }",
                  "offset: 0, [x=2:100] | DramShape { inter_chip_axes: [], intra_chip_axes: "
                  "offset: 0, [a=4:1] }"));
  EXPECT_EQ(fmt::format("{:?}", shapes[1]), "UnlabeledShape { inner: [2, 3] }");
  EXPECT_EQ(fmt::format("{:?}", shapes[9]), "WrappedScalarShape");
  EXPECT_EQ(shapes[1], Shape(UnlabeledShape{{2, 3}}));
  EXPECT_NE(shapes[1], Shape(TaggedShape{}));
}

}  // namespace
}  // namespace npu_ir_common
