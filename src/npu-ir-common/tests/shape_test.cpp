// The shape enumeration: its stored and printed forms, the accessors and conversions, and the
// queries over all fifteen kinds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include "base/panic.h"
#include "base/testing/panic_message.h"
#include "npu-config/config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/shape/shape_axes.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/multi_shape_builders.h"
#include "npu-ir-common/tests/shape_test_support.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using namespace sym_test;
using base::testing::panic_message;
using shape_test::part;
using shape_test::read_outcome;
using shape_test::text;

// Joins without a space after the comma, so expected strings built with it read "[2,3]" while the
// shapes' own printed form reads "[2, 3]". An empty vector gives "[]", as the scalar row of the
// query table expects.
std::string list(const std::vector<uint64_t>& values) { return fmt::format("[{}]", fmt::join(values, ",")); }

// What a query gives: its value as text, "error: " and the report, or "fatal: " and the first
// line of the fatal text.
template <class F>
std::string query_outcome(F query) {
  // The query runs inside the try, so a panic raised while computing it becomes comparable text
  // and one table can hold values, errors and stops side by side. Exceptions other than
  // base::Panic pass through and fail the test.
  try {
    const auto value = query();
    // Tells a result type from a plain value by the members it offers, not by its type name. A
    // std::optional has has_value() but no error(), so it would take the plain branch; an
    // enclosing lambda has to turn it into text first.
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
    // If the message has no newline, find returns npos and substr then keeps the whole text, so
    // one-line messages come through unshortened.
    return "fatal: " + message.substr(0, message.find('\n'));
  }
}

// One shape of each kind, in kind order.
std::vector<Shape> one_of_each_kind() {
  // The position of a shape in the returned list must equal its ShapeKind value. The tests index
  // their expected rows by that position and fetch single shapes by number, so a new kind has to
  // be inserted at its enum place here and in each of those tables.
  LabeledShape labeled;
  labeled.axis_size_map.inner = {{AxisLabel::Batch, 2}, {AxisLabel::Channel, 3}};
  BufferShape buffer;
  buffer.partitioning_shape.inner = {{L("p"), 3}};
  buffer.in_slice_shape.inner = {{L("h"), 5}};
  buffer.tail_shape.inner = {{L("w"), 3}};
  // An alignment of 4 over a tail of 3 makes padded and unpadded answers differ. The buffer holds
  // 3*5*3 = 45 elements, while its volume is 4*5*4 = 80 because the partitioning size 3 is padded
  // to 4 as well.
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
  // Produces the nine columns of the expected table, in the order ndim, index of axis 0, sizes,
  // axis sizes, element count, volume, f32 bytes, strides, and the strided form. Adding a query
  // means adding a column to each expected row at the same place.
  const auto row = [](const Shape& s) {
    const ElementType f32 = ElementKind::Float32;
    return std::vector<std::string>{
        query_outcome([&] { return s.ndim(); }),
        query_outcome([&] { return s.index(AxisIndex{0}); }),
        query_outcome([&] { return list(s.to_sizes()); }),
        query_outcome([&] { return list(s.axis_sizes()); }),
        query_outcome([&] { return s.num_elements(); }),
        query_outcome([&] { return s.volume(); }),
        query_outcome([&] { return s.size_in_bytes(f32); }),
        query_outcome([&] { return list(s.to_strides()); }),
        query_outcome([&] {
          // Packs the strided form into one string as sizes/strides+offset, for example
          // "[2,3]/[4,1]+1".
          const auto [form, offset] = s.to_shape_with_stride().value();
          return fmt::format("{}/{}+{}", list(form.shape), list(form.stride), offset);
        }),
    };
  };
  using R = std::vector<std::string>;
  // Shared by the three columns in which the dynamic strided kind stops. Its text says
  // "DynamicShape kind", unlike the "Shape kind" message that index gives for the same shape.
  const std::string dynamic_strided =
      "fatal: not implemented: Unimplemented for DynamicShape kind, DynamicStridedShape";
  // Volume counts slots up to the last one reached, offset included. The strided row gives 1 + 1*4
  // + 2*1 + 1 = 8 slots for 6 elements, hence 32 bytes. The DRAM row gives 2*(2+4) = 12 slots for
  // 8 elements, and its strided form steps 6 between chips where to_strides reports 4, the stride
  // of densely packed sizes.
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
      {"2", "2", "[2,4]", "[2,4]", "8", "8", "32", "[4,1]", "[2,4]/[4,1]+0"},
      {"3", "2", "[2,3,4]", "[2,3,4]", "24", "24", "96", "[12,4,1]", "[2,3,3]/[12,4,1]+0"},
      {"2", "2", "[2,4]", "[2,4]", "8", "12", "48", "[4,1]", "[2,4]/[6,1]+2"},
      {"2", "fatal: not implemented: Unimplemented for Shape kind, SplitDramShape", "[2,4]", "[2,4]", "8", "8", "32",
       "[4,1]", "[2,4]/[4,1]+0"},
  };
  const std::vector<Shape> shapes = one_of_each_kind();
  // Must be an ASSERT: the loop below indexes the expected table by shape position, so a list of
  // the wrong length has to end the test before the loop runs.
  ASSERT_EQ(shapes.size(), kShapeKindCount);
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    // Checks the order promised by one_of_each_kind, on which the other tables indexed by position
    // also depend.
    EXPECT_EQ(shapes[k].kind(), static_cast<ShapeKind>(k));
    EXPECT_EQ(row(shapes[k]), expected[k]) << base::reflect::enumerator_name(shapes[k].kind());
  }
}

// The first axis past the end, kind by kind: only tagged and multi-part shapes name the bounds.
TEST(Shapes, ReadingPastTheLastAxisStops) {
  // The message for kinds that look the axis up as an optional and unwrap it. It carries no
  // position or length, unlike the bounds messages in the table.
  const std::string unwrap = "called `Option::unwrap()` on a `None` value";
  const auto kind = [](std::string_view name) {
    return fmt::format("not implemented: Unimplemented for Shape kind, {}", name);
  };
  // One message per kind, in kind order. The kinds that cannot answer index at all give their
  // usual refusal here, since they stop before the position matters.
  const std::vector<std::string> expected = {
      unwrap,
      unwrap,
      kind("DynamicUnlabeledShape"),
      unwrap,
      unwrap,
      "index out of bounds: the len is 2 but the index is 2",
      kind("DynamicTaggedShape"),
      unwrap,
      kind("DynamicStridedShape"),
      "WrappedScalarShape does not support index",
      unwrap,
      "index out of bounds: the len is 2 but the index is 2",
      unwrap,
      unwrap,
      kind("SplitDramShape"),
  };
  const std::vector<Shape> shapes = one_of_each_kind();
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    const Shape& s = shapes[k];
    // Axes count from 0, so ndim itself is the first invalid position: axis 2 for a shape of two
    // axes and axis 0 for the scalar. The sample shapes have at most three axes, so the cast to
    // one byte loses nothing.
    const AxisIndex past{static_cast<uint8_t>(s.ndim())};
    // The same expected text is used for index and axis_size, which pins down that both accessors
    // stop in the same way.
    EXPECT_EQ(panic_message([&] { (void)s.index(past); }), expected[k]) << base::reflect::enumerator_name(s.kind());
    EXPECT_EQ(panic_message([&] { (void)s.axis_size(past); }), expected[k]) << base::reflect::enumerator_name(s.kind());
  }
}

// A multi-part shape counts the axes of its classes, a pack once: a pack of one axis answers
// with that axis's size, a pack of several has no one size.
TEST(Shapes, MultiPartAxesByPosition) {
  using multi_test::A;
  // Flat positions run through the classes in order: 0 is the pack around p, 1 the pack of h and
  // w, 2 the axis c. The pack around p carries one slot of padding, so its padded and unpadded
  // sizes differ.
  MultiShape shape;
  shape.shape = {{AxisClass::Partitioning, {multi_test::P(0, {A("p", 4)}, 1)}},
                 {AxisClass::InSlice, {multi_test::P(0, {A("h", 2), A("w", 3)}, 0), A("c", 5)}}};
  const Shape multi = shape;
  ASSERT_EQ(multi.ndim(), 3u);
  // Padded sizes: p is 4+1 = 5, the pack of h and w is 2*3 = 6, and c is 5. Reading position 0
  // through index gives 4 instead, without the padding.
  EXPECT_EQ(list(multi.axis_sizes()), "[5,6,5]");
  const std::vector<std::string> expected = {"4", "fatal: cannot get ref valid_size", "5",
                                             "fatal: index out of bounds: the len is 3 but the index is 3"};
  // The list has one entry more than the shape has axes, so the last round reads position 3, one
  // past the end.
  for (uint8_t i = 0; i < expected.size(); ++i) {
    // Widening to int makes a failure print the position as a number; a uint8_t would be streamed
    // as a character.
    EXPECT_EQ(query_outcome([&] { return multi.index(AxisIndex{i}); }), expected[i]) << int{i};
    EXPECT_EQ(query_outcome([&] { return multi.axis_size(AxisIndex{i}); }), expected[i]) << int{i};
  }
}

TEST(Shapes, MultiPartForms) {
  // Turns an optional multi-part shape into text before query_outcome sees it, so three endings
  // stay apart: the shape's text, "none" when the kind has no such form, and "fatal: ..." when the
  // conversion panics.
  const auto form = [](auto convert) {
    return query_outcome([&] {
      const std::optional<MultiShape> multi = convert();
      return multi ? text(*multi) : std::string("none");
    });
  };
  // Column order is the plain form, the form accepted for more kinds, and the form with anonymous
  // aliases. For the strided kind the second column encodes memory: b is padded from 3 to its
  // neighbour's stride 4, a makes that 2*4 = 8, and the offset of 1 in front gives 9.
  const auto row = [&](const Shape& s) {
    return std::vector<std::string>{
        form([&] { return s.to_multi_shape(); }),
        form([&] { return s.to_any_multi_shape(); }),
        form([&] { return s.to_multi_shape_with_anonymous_aliases(); }),
    };
  };
  using R = std::vector<std::string>;
  // Stands for the kinds with no multi-part form in any of the three columns; the table uses it
  // for the dynamic strided, scalar and buffer strided kinds.
  const R none = {"none", "none", "none"};
  // In kind order.
  const std::vector<R> expected = {
      {"[ InSlice: [N_1=2, C_1=3] ] (1)", "[ InSlice: [N_1=2, C_1=3] ] (1)", "[ InSlice: [<>N_1=2<>, <>C_1=3<>] ] (1)"},
      {"[ InSlice: [0_1=2, 1_1=3] ] (1)", "[ InSlice: [0_1=2, 1_1=3] ] (1)", "[ InSlice: [<>0_1=2<>, <>1_1=3<>] ] (1)"},
      {"none", "[ InSlice: [dyn_0_1=2, dyn_1_1=3] ] (1)", "[ InSlice: [<>dyn_0_1=2<>, <>dyn_1_1=3<>] ] (1)"},
      {"[ Partitioning: [p_1=4] | InSlice: [c_1=3, [[w_1=3]+1]=4] ] (4)",
       "[ Partitioning: [p_1=4] | InSlice: [c_1=3, [[w_1=3]+1]=4] ] (4)",
       "[ Partitioning: [<>p_1=4<>] | InSlice: [<>c_1=3<>, <>[[<>w_1=3<>]+1]=4<>] ] (4)"},
      {"[ Partitioning: [[[p_1=3]+1]=4] | InSlice: [h_1=5, [[w_1=3]+1]=4] ] (4)",
       "[ Partitioning: [[[p_1=3]+1]=4] | InSlice: [h_1=5, [[w_1=3]+1]=4] ] (4)",
       "[ Partitioning: [<>[[<>p_1=3<>]+1]=4<>] | InSlice: [<>h_1=5<>, <>[[<>w_1=3<>]+1]=4<>] ] (4)"},
      {"[ InSlice: [a_1=2, b_1=3] ] (1)", "[ InSlice: [a_1=2, b_1=3] ] (1)", "[ InSlice: [<>a_1=2<>, <>b_1=3<>] ] (1)"},
      {"none", "[ InSlice: [dyn_a_1=2, dyn_b_1=3] ] (1)", "[ InSlice: [<>dyn_a_1=2<>, <>dyn_b_1=3<>] ] (1)"},
      // The plain forms take the axes alone; the memory layout packs each axis up to its stride.
      {"[ InSlice: [a_1=2, b_1=3] ] (8), calc_buffer: TileAsStrideZero",
       "[ InSlice: [[1+[a_1=2, [[b_1=3]+1]=4]]=9] ] (8)",
       "[ InSlice: [<>a_1=2<>, <>b_1=3<>] ] (8), calc_buffer: TileAsStrideZero"},
      none,
      none,
      none,
      {"[ InSlice: [h_1=2, w_1=4] ] (8)", "[ InSlice: [h_1=2, w_1=4] ] (8)", "[ InSlice: [<>h_1=2<>, <>w_1=4<>] ] (8)"},
      // A Split class of the split axes, then the classes of the buffer shape.
      {"none", "[ Split: [s_1=2] | Partitioning: [] | InSlice: [h_1=3, [[w_1=3]+1]=4] ] (4)", "none"},
      {"none", "[ Chip: [c_1=2] | InSlice: [[2+[a_1=4]]=6] ] (8)", "none"},
      // The split axes, then the DRAM shape's axes, as one strided shape.
      {"none", "[ InSlice: [x_1=2, [[a_1=4]+96]=100] ] (8)", "none"},
  };
  const std::vector<Shape> shapes = one_of_each_kind();
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    EXPECT_EQ(row(shapes[k]), expected[k]) << base::reflect::enumerator_name(shapes[k].kind());
  }
  // The split form holds as many element slots as the split shape.
  const Shape split = shapes[static_cast<std::size_t>(ShapeKind::SplitShape)];
  // Both sides come to 2*3*4 = 24: the split of 2, h of 3, and the tail of 3 padded to 4. Losing
  // the tail padding in the conversion would give 18.
  EXPECT_EQ(Shape(split.to_any_multi_shape().value()).volume().value(), split.volume().value());
  // A split axis that runs backwards stops; a DRAM shape without a strided form gives none.
  const Shape backwards = SplitDramShape{StridedShape{{{L("x"), 2, -100}}, 100}, DramShape{}, {}};
  EXPECT_EQ(form([&] { return backwards.to_any_multi_shape(); }),
            "fatal: called `Result::unwrap()` on an `Err` value: Negative strides are not supported.");
  // Here the split stride is positive and the negative stride sits on the axis inside the DRAM
  // shape. That case comes back as an empty optional, not as a panic.
  const Shape unreachable =
      SplitDramShape{StridedShape{{{L("x"), 2, 8}}, 0}, DramShape{{}, StridedShape{{{L("a"), 4, -1}}, 0}}, {}};
  EXPECT_EQ(form([&] { return unreachable.to_any_multi_shape(); }), "none");
}

TEST(Shapes, IterAxesWalksTheFlatOrderFromEitherEnd) {
  // Writes an axis as position:size, so a walk that returns the right size under the wrong
  // position still fails.
  const auto text_of = [](const std::optional<ShapeAxis>& axis) {
    return axis ? fmt::format("{}:{}", axis->position.value, axis->size) : std::string("none");
  };
  // A split shape counts its split axes first; its sizes are those of Shape::index.
  SplitShape split{TaggedShape{{{L("s"), 4}}}, BufferShape{}};
  // With the split axis in front, the flat order is s=4 at 0, c=2 at 1 and h=8 at 2. The sizes all
  // differ, so each answer identifies its axis.
  split.inner.chip_shape.inner = {{L("c"), 2}};
  split.inner.in_slice_shape.inner = {{L("h"), 8}};
  const Shape shape = split;
  ShapeAxes axes = shape.iter_axes();
  // next and next_back draw on one shared range. After one step from each end a single axis is
  // left; whichever end takes it, both ends then report none, so no axis is returned twice.
  EXPECT_EQ(axes.remaining(), 3u);
  EXPECT_EQ(text_of(axes.next()), "0:4");
  EXPECT_EQ(text_of(axes.next_back()), "2:8");
  EXPECT_EQ(axes.remaining(), 1u);
  EXPECT_EQ(text_of(axes.next_back()), "1:2");
  EXPECT_EQ(text_of(axes.next()), "none");
  EXPECT_EQ(text_of(axes.next_back()), "none");
  EXPECT_EQ(text_of(Shape(WrappedScalarShape{}).iter_axes().next()), "none");
  // An axis number is one byte: the walk stops at position 256 rather than naming it axis 0.
  const Shape wide = UnlabeledShape{std::vector<uint64_t>(257, 1)};
  ShapeAxes wide_axes = wide.iter_axes();
  EXPECT_EQ(text_of(wide_axes.next()), "0:1");
  EXPECT_EQ(panic_message([&] { (void)wide_axes.next_back(); }),
            "the axis at position 256 of a shape has no one-byte axis number");
  // An axis the kind cannot answer stops where it is read.
  const Shape dynamic = DynamicUnlabeledShape{{C(2)}};
  EXPECT_EQ(panic_message([&] { (void)dynamic.iter_axes().next(); }),
            "not implemented: Unimplemented for Shape kind, DynamicUnlabeledShape");
}

TEST(Shapes, ByteSizes) {
  const ElementType int4(ElementKind::Int4, QuantizationInfo{{{-1.0, 1.0}}, {}});
  const Shape seven = UnlabeledShape{{7}};
  // Seven 4-bit elements take 28 bits, which is 3.5 bytes and rounds up to 4. The rounding applies
  // to the total, not to each element, which would give 7.
  EXPECT_EQ(seven.size_in_bytes(int4).value(), 4u);
  // i9 has two byte sizes, so the general query refuses to choose. The calculation size is 2 bytes
  // per element, 14 for seven, and the codegen size 1 byte per element, 7 for seven. Callers have
  // to name the one they mean.
  EXPECT_THAT(panic_message([&] { (void)seven.size_in_bytes(ElementKind::RawInt9); }),
              ::testing::StartsWith("i9 has two types of size_in_bytes"));
  EXPECT_EQ(seven.calculation_size_in_bytes(ElementKind::RawInt9).value(), 14u);
  EXPECT_EQ(seven.codegen_size_in_bytes(ElementKind::RawInt9).value(), 7u);
  EXPECT_EQ(panic_message([&] { (void)seven.size_in_bytes(ElementKind::RawInt5); }),
            "size_in_bytes of i5 should not be used");
  // For i5 the calculation size is a whole byte per element, 7 in all, while the codegen size is
  // half a byte per element, so 3.5 rounds up to 4.
  EXPECT_EQ(seven.calculation_size_in_bytes(ElementKind::RawInt5).value(), 7u);
  EXPECT_EQ(seven.codegen_size_in_bytes(ElementKind::RawInt5).value(), 4u);
  // A scalar counts as one element, and its half byte still occupies a full one.
  EXPECT_EQ(Shape(WrappedScalarShape{}).size_in_bytes(int4).value(), 1u);
  // The product is 2^80, so the count itself overflows and is reported as an error instead of
  // wrapping to 0.
  EXPECT_EQ(Shape(UnlabeledShape{{uint64_t{1} << 40, uint64_t{1} << 40}}).num_elements().error().message(),
            "the element count of [1099511627776, 1099511627776] exceeds 64 bits");
  // 2^62 elements still fit in 64 bits, but at 4 bytes each they need 2^64, one more than the
  // largest 64-bit value. The byte multiplication therefore needs its own overflow check.
  EXPECT_EQ(Shape(UnlabeledShape{{uint64_t{1} << 62}}).size_in_bytes(ElementKind::Float32).error().message(),
            "4611686018427387904 elements of f32 take more bytes than 64 bits count");
}

TEST(ShapesJson, KindsByName) {
  // Pairs a JSON text with either the printed shape or the error. A kind without content may be
  // given as a bare name or as an object holding null, whereas a bare "StridedShape" is a known
  // name that lacks its content, which is a different error from an unknown name. Errors inside
  // the content are nested field by field, so the path to the bad value stays visible.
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
  // The forms are collected first so that ElementsAre checks their order and number along with the
  // text. In these forms an axis with a stride reads tag=size:stride, and the number in
  // parentheses after a buffer's last part is its tail alignment.
  std::vector<std::string> printed;
  for (const Shape& shape : shapes) printed.push_back(text(shape));
  EXPECT_THAT(printed,
              ::testing::ElementsAre(
                  "[2x3] NxC", "[2, 3]", "Dynamic[2, 3]", "0:[] | 0:[] | 0:[p=4:16] | 0:[c=3:4] | 0:[w=3:1](4)",
                  "[] | [] | [p=3] | [h=5] | [w=3](4)", "[a=2, b=3]", "Dynamic[a=2, b=3]", "offset: 1, [a=2:4, b=3:1]",
                  "offset: 0, Dynamic[None=(size: 2, stride: 3), None=(size: 3, stride: 1)]", "WrappedScalarShape",
                  "BufferStridedShape\n0:[]\n5:[h=3:4]\n0:[w=4:1]\ntail_shape_alignment: 0",
                  "[ InSlice: [h_1=2, w_1=4] ] (8)", "[s=2] | [] | [] | [] | [h=3] | [w=3](4)",
                  "DramShape { inter_chip_axes: [c=2], intra_chip_axes: offset: 2, [a=4:1] }",
                  "offset: 0, [x=2:100] | DramShape { inter_chip_axes: [], intra_chip_axes: "
                  "offset: 0, [a=4:1] }"));
  // The debug format names the kind and its field, which the plain form "[2, 3]" leaves out. The
  // scalar reads the same in both.
  EXPECT_EQ(fmt::format("{:?}", shapes[1]), "UnlabeledShape { inner: [2, 3] }");
  EXPECT_EQ(fmt::format("{:?}", shapes[9]), "WrappedScalarShape");
  // Equality needs the same kind as well as the same content.
  EXPECT_EQ(shapes[1], Shape(UnlabeledShape{{2, 3}}));
  EXPECT_NE(shapes[1], Shape(TaggedShape{}));
}

LabeledShape nchw(std::vector<std::pair<AxisLabel, uint64_t>> entries) {
  LabeledShape labeled;
  // A label given twice keeps one entry with the later size. Entry order matters to callers,
  // because labeled shapes holding the same labels in another order compare unequal.
  for (const auto& [label, size] : entries) labeled.axis_size_map.inner.insert_or_assign(label, size);
  return labeled;
}

// Takes the shape by value because permute edits it in place, so the caller's copy stays usable
// for the failure message. Refusals come back as text, while panics pass through for panic_message
// to catch.
std::string permuted(Shape shape, std::vector<uint64_t> permutation) {
  const auto result = shape.permute(permutation);
  return result ? text(shape) : "error: " + result.error().message();
}

TEST(Shapes, AxisOrdersAndPermutation) {
  using enum AxisLabel;
  const AxisLabelSet from{Batch, Channel, Height, Width};
  // Entry k of the result is the position in the source of the target's k-th label. Height sits at
  // 2, Width at 3 and Channel at 1, giving 0, 2, 3, 1 for the target N, H, W, C.
  EXPECT_THAT(Shape::to_axis_map_layout(from, AxisLabelSet{Batch, Height, Width, Channel}).value(),
              ::testing::ElementsAre(0, 2, 3, 1));
  EXPECT_FALSE(Shape::to_axis_map_layout(from, AxisLabelSet{Batch, Channel, Height}));
  // The two sets have equal length here, so the refusal must come from comparing the labels and
  // not just their number.
  EXPECT_EQ(Shape::to_axis_map_layout({Batch, Channel}, {Batch, Height}).error().message(),
            "target axis_map([N,C]) is not compatible with [N,H].");

  const Shape labeled = nchw({{Batch, 1}, {Channel, 3}, {Height, 4}, {Width, 5}});
  // The axes sit in three different parts of the buffer, so a permutation has to carry them across
  // part boundaries while each part keeps its number of axes.
  const Shape buffer = BufferShape{{}, {}, {{{L("P"), 2}}}, {{{L("H"), 4}}}, {{{L("C"), 8}}}, 8};
  const Shape split = SplitShape{TaggedShape{{{L("s"), 2}}}, BufferShape{}};
  // Entry k of a permutation names the old axis that moves to position k: {2, 0, 1} turns [2, 3,
  // 4] into [4, 2, 3]. Strides travel with their axes. An unlabeled shape accepts a repeated axis,
  // so {1, 1} gives [3, 3], but a labeled shape refuses one because its labels would no longer
  // match.
  const struct {
    Shape shape;
    std::vector<uint64_t> permutation;
    std::string_view outcome;
  } cases[] = {
      {labeled, {0, 2, 3, 1}, "[1x4x5x3] NxHxWxC"},
      {labeled, {0, 0, 1, 2}, "error: [1x3x4x5] NxCxHxW cannot be transposed [N,C,H]"},
      {UnlabeledShape{{2, 3, 4}}, {2, 0, 1}, "[4, 2, 3]"},
      {UnlabeledShape{{2, 3}}, {1, 1}, "[3, 3]"},
      {UnlabeledShape{{2, 3}}, {0}, "error: [2, 3] cannot be permuted with permutaion [0]"},
      {StridedShape{{{L("A"), 2, 12}, {L("B"), 3, 4}, {L("C"), 4, 1}}, 5},
       {2, 0, 1},
       "offset: 5, [C=4:1, A=2:12, B=3:4]"},
      {buffer, {2, 1, 0}, "[] | [] | [C=8] | [H=4] | [P=2](8)"},
      {BufferShape{{{{L("c"), 2}}}, {}, {}, {{{L("h"), 8}}}, {}, 0}, {1, 0}, "[h=8] | [] | [] | [c=2] | [](0)"},
      {TaggedShape{{{L("a"), 2}, {L("b"), 3}}},
       {1, 0, 1},
       "error: [a=2, b=3] cannot be permuted with permutaion [1, 0, 1]"},
      {Shape(WrappedScalarShape{}), {}, "WrappedScalarShape"},
      {Shape(WrappedScalarShape{}), {0}, "error: WrappedScalarShape cannot be permuted with permutaion [0]"},
      {split, {0, 1}, "error: [s=2] | [] | [] | [] | [] | [](0) cannot be permuted with permutaion [0, 1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(permuted(c.shape, c.permutation), c.outcome) << text(c.shape);
  // The split shape has one axis, so {0} passes the length check and reaches the unimplemented
  // case. The two-entry permutation in the table is turned away earlier, as an ordinary error.
  EXPECT_EQ(panic_message([&] { (void)permuted(split, {0}); }), "not implemented");
  // The length fits but the entry names no axis. That is a panic, unlike a wrong length, which is
  // a returned error.
  EXPECT_EQ(panic_message([] { (void)permuted(UnlabeledShape{{2}}, {3}); }),
            "called `Option::unwrap()` on a `None` value");
  // Positions past 255 are positions, not one-byte axis numbers: 256 is past the end of two
  // axes, and names the last of 257 axes rather than the first.
  EXPECT_EQ(panic_message([] { (void)permuted(UnlabeledShape{{2, 3}}, {256, 0}); }),
            "called `Option::unwrap()` on a `None` value");
  std::vector<uint64_t> wide(257, 1);
  wide[256] = 9;
  std::vector<uint64_t> swapped(257);
  std::iota(swapped.begin(), swapped.end(), 0);
  // Exchanges the first and last axes, leaving the rest in place. If 256 were cut to one byte it
  // would read axis 0, and the 9 would never reach the front.
  std::swap(swapped[0], swapped[256]);
  Shape wide_shape = UnlabeledShape{wide};
  ASSERT_TRUE(wide_shape.permute(swapped));
  EXPECT_EQ(wide_shape.to_sizes().front(), 9u);
  EXPECT_EQ(wide_shape.to_sizes().back(), 1u);
  // Cut to one byte, 258 would become 2 and the list would look like the valid {2, 1, 0}. The
  // buffer kind therefore has to refuse the value before narrowing it.
  EXPECT_EQ(permuted(buffer, {258, 1, 0}), "error: cannot permute by [258, 1, 0]: an axis number is one byte");
  EXPECT_EQ(panic_message([] { (void)permuted(TaggedShape{{{L("a"), 2}}}, {3}); }),
            "index out of bounds: the len is 1 but the index is 3");

  MultiShape multi;
  multi.shape = {{AxisClass::Partitioning, {multi_test::A("p", 4)}}, {AxisClass::InSlice, {multi_test::A("h", 2)}}};
  multi.tail_alignment = 4;
  // The axes trade places while the classes stay put with one axis each, and the tail alignment of
  // 4 is kept.
  EXPECT_EQ(permuted(multi, {1, 0}), "[ Partitioning: [h_1=2] | InSlice: [p_1=4] ] (4)");
  // Two top-level axes over three leaves: refused.
  MultiShape packed;
  packed.shape = {{AxisClass::InSlice,
                   {multi_test::P(0, {multi_test::A("h", 2), multi_test::A("w", 3)}, 1), multi_test::A("c", 4)}}};
  EXPECT_EQ(permuted(packed, {1, 0}),
            "error: [ InSlice: [[[h_1=2, w_1=3]+1]=7, c_1=4] ] (8) cannot be permuted with permutaion [1, 0]: its 2 "
            "axes hold 3 leaf axes");
}

TEST(Shapes, LabelLookups) {
  using enum AxisLabel;
  // The third axis is tagged H_1, not plain H, so a lookup of Height must miss it. C and Co share
  // a first letter, which shows that the whole tag is compared.
  const Shape strided = StridedShape{{{L("C"), 3, 1}, {L("Co"), 2, 3}, {LS("H", 1), 4, 6}}, 0};
  EXPECT_EQ(strided.size_of_label(Channel).value(), 3u);
  EXPECT_EQ(strided.size_of_label(ChannelOuter).value(), 2u);
  EXPECT_EQ(strided.height().error().message(), "Height does not exist in offset: 0, [C=3:1, Co=2:3, H_1=4:6].");
  // The same missing label map stops width() with a panic but comes back from axis_labels() as an
  // error value.
  EXPECT_EQ(panic_message([] { (void)Shape(UnlabeledShape{{2}}).width(); }), "AxisSizeMap cannot be retreived");
  EXPECT_EQ(Shape(UnlabeledShape{{2}}).axis_labels().error().message(), "AxisSizeMap cannot be retreived");
  EXPECT_EQ(text(Shape(nchw({{Height, 2}, {Width, 3}})).axis_labels().value()), "[H,W]");
  EXPECT_EQ(Shape(nchw({{Height, 2}, {Width, 3}})).width().value(), 3u);
  EXPECT_NE(Shape(nchw({{Height, 4}, {Width, 5}})), Shape(nchw({{Width, 5}, {Height, 4}})));

  // The two kinds treat a size of 0 differently. The tagged shape drops just the size 1 and
  // returns two tags, while the strided shape drops sizes 1 and 0 and returns one.
  EXPECT_EQ(Shape(TaggedShape{{{L("a"), 1}, {L("b"), 0}, {L("c"), 4}}}).iter_non_unit_axis_tags().size(), 2u);
  EXPECT_EQ(Shape(StridedShape{{{L("a"), 1, 1}, {L("b"), 0, 1}, {L("c"), 4, 1}}, 0}).iter_non_unit_axis_tags().size(),
            1u);
  // The tags are gathered from separate parts of the buffer, here the first part and the tail.
  EXPECT_EQ(Shape(BufferShape{{{{L("c"), 2}}}, {}, {}, {}, {{{L("w"), 3}}}, 0}).iter_axis_tags().size(), 2u);
  EXPECT_EQ(panic_message([] { (void)Shape(UnlabeledShape{{2}}).iter_axis_tags(); }),
            "internal error: entered unreachable code");

  const auto matched = [](std::vector<uint64_t> second) {
    // Each pool entry is a position and a value, with 'a' present twice. A match uses up its
    // entry, so the second 'a' in a request gets position 2, and a third finds nothing and fails
    // the whole match.
    std::vector<std::pair<uint64_t, uint64_t>> pool = {{0, 'a'}, {1, 'b'}, {2, 'a'}};
    const auto positions = match_sequence_positions(pool, second);
    return positions ? fmt::format("{}", fmt::join(*positions, ",")) : "none";
  };
  EXPECT_EQ(matched({'a', 'a', 'b'}), "0,2,1");
  EXPECT_EQ(matched({'b', 'a'}), "1,0");
  EXPECT_EQ(matched({'c'}), "none");
  EXPECT_EQ(matched({'a', 'a', 'a'}), "none");
  // An empty request is a successful match of no positions, which differs from "none".
  EXPECT_EQ(matched({}), "");
}

TEST(Shapes, ConversionsAndAccessors) {
  using enum AxisLabel;
  // Twelve axes take the generated names past one digit, showing that positions 10 and 11 are
  // written in decimal.
  const Shape twelve = UnlabeledShape{std::vector<uint64_t>(12, 1)};
  const std::vector<TaggedAxis> tagged = twelve.to_tagged_shape().value();
  EXPECT_EQ(text(tagged[9]), "9_1=1");
  EXPECT_EQ(text(tagged[11]), "11_1=1");
  EXPECT_EQ(text(TaggedShape{Shape(nchw({{Batch, 1}, {Channel, 3}})).to_tagged_shape().value()}), "[N=1, C=3]");
  EXPECT_EQ(Shape(UnlabeledShape{{2, 3}}).as_strided_shape().error().message(),
            "tensor shape([2, 3]) should be a strided.");
  EXPECT_EQ(Shape(SplitShape{}).to_tagged_shape().error().message(),
            "tensor shape([] | [] | [] | [] | [] | [](0)) can not be converted into tagged shape.");
  EXPECT_EQ(Shape(TaggedShape{}).to_buffer_shape().error().message(), "shape [] is not convertible with BufferShape");
  EXPECT_EQ(text(Shape(DynamicTaggedShape{{{L("a"), C(2)}}}).to_static().value()), "[a=2]");
  // Conversion to static needs a constant in each axis; one symbol makes it fail. A shape that is
  // already static is also an error, so callers must check the kind first.
  EXPECT_EQ(Shape(DynamicUnlabeledShape{{C(2), V("n")}}).to_static().error().message(), "SymExpr is not a constant");
  EXPECT_EQ(Shape(TaggedShape{}).to_static().error().message(), "already static shape");
  // A buffer shape answers with an empty list of split axes, whereas a tagged shape has no answer
  // and returns an error.
  EXPECT_TRUE(Shape(BufferShape{}).split_axes().value().empty());
  EXPECT_EQ(Shape(TaggedShape{}).split_axes().error().message(), "unsupported shape variants");

  // Builds an untagged strided shape over the sizes 2, 3, 4, taking as many axes as there are
  // strides. At most three strides may be passed, since the size array has three entries.
  const auto standard = [](std::vector<int64_t> strides, int64_t offset) {
    StridedShape strided{{}, offset};
    const uint64_t sizes[] = {2, 3, 4};
    for (std::size_t k = 0; k < strides.size(); ++k) strided.axes.push_back({None(), sizes[k], strides[k]});
    return Shape(std::move(strided)).is_standard_layout();
  };
  // Dense row-major strides for 2, 3, 4 are 3*4 = 12, then 4, then 1, with offset 0. The cases
  // after it each break one condition: the offset, the innermost stride, or an outer stride set to
  // 0. No axes at all counts as standard.
  EXPECT_TRUE(standard({12, 4, 1}, 0));
  EXPECT_FALSE(standard({12, 4, 1}, 1));
  EXPECT_FALSE(standard({12, 4, 2}, 0));
  EXPECT_FALSE(standard({0, 4, 1}, 0));
  EXPECT_TRUE(standard({}, 0));
  EXPECT_THAT(panic_message([] { (void)Shape(MultiShape{}).is_standard_layout(); }),
              ::testing::StartsWith("not implemented: MultiShape { inner: "));

  // Each stride is the product of the sizes to its right: 3*4*5 = 60, 4*5 = 20, 5 and 1.
  EXPECT_EQ(text(Shape(nchw({{Batch, 2}, {Channel, 3}, {Height, 4}, {Width, 5}})).to_original_shape().value()),
            "offset: 0, [N=2:60, C=3:20, H=4:5, W=5:1]");
  EXPECT_EQ(text(Shape(UnlabeledShape{{2, 3}}).to_original_shape().value()), "offset: 0, [0_1=2:3, 1_1=3:1]");
  // A size of 0 makes the strides outside it 0, since 0*3 = 0, but its own stride is still the 3
  // from the axis to its right.
  EXPECT_EQ(text(Shape(UnlabeledShape{{2, 0, 3}}).to_original_shape().value()),
            "offset: 0, [0_1=2:0, 1_1=0:3, 2_1=3:1]");
  // The inter-chip volume is 2 and the broadcast tag does not count as a dummy, so both halves of
  // the condition fail.
  EXPECT_EQ(Shape(DramShape{TaggedShape{{{Broadcast(), 2}}}, StridedShape{}}).to_original_shape().error().message(),
            "Condition failed: `self.inter_chip_axes.volume() == 1 ||\nself.inter_chip_axes.iter().all(|x| "
            "x.tag.is_dummy())`");
  EXPECT_THAT(Shape(BufferShape{}).to_original_shape().error().message(),
              ::testing::StartsWith("cannot convert into OriginalShape from BufferShape {\n"));
  // The empty DRAM shape adds no axes, leaving just the split axis with its stride.
  EXPECT_EQ(text(Shape(SplitDramShape{StridedShape{{{L("x"), 2, 8}}, 0}, DramShape{}, {}}).original_shape().value()),
            "offset: 0, [x=2:8]");
  // A split DRAM shape read from a model may run backwards: an error, not a stop.
  EXPECT_EQ(
      Shape(SplitDramShape{StridedShape{{{L("x"), 2, -8}}, 8}, DramShape{}, {}}).original_shape().error().message(),
      "Negative strides are not supported.");
}

TEST(Shapes, Edits) {
  Shape strided = StridedShape{{{None(), 3, 1}}, 4};
  // The current volume is 4 + 2*1 + 1 = 7, with the offset included, so a size of 6 is refused and
  // 7 fits. The refused call must leave the shape unchanged, because the next call compares
  // against the same volume.
  EXPECT_EQ(strided.set_shape(UnlabeledShape{{6}}).error().message(),
            "invalid new shape([6]) for offset: 4, [None=3:1]");
  ASSERT_TRUE(strided.set_shape(UnlabeledShape{{7}}));
  EXPECT_EQ(text(strided), "[7]");
  // Volumes compare, not element counts.
  Shape dense = UnlabeledShape{{8}};
  // The new shape holds 5 elements, but its tail is padded to 8, which matches the volume of 8.
  ASSERT_TRUE(dense.set_shape(BufferShape{{}, {}, {}, {}, {{{L("w"), 5}}}, 8}));

  Shape sizes = UnlabeledShape{{1, 4, 0, 1, 5}};
  // Removes the axes of size 0 along with those of size 1: [1, 4, 0, 1, 5] becomes [4, 5]. The
  // volume can therefore change from 0 to 20.
  sizes.remove_unit_axes();
  EXPECT_EQ(text(sizes), "[4, 5]");
  EXPECT_EQ(panic_message([] { Shape(TaggedShape{}).remove_unit_axes(); }), "internal error: entered unreachable code");
  // One size for two axes is refused; the list must have one entry per axis.
  EXPECT_FALSE(sizes.set_sizes(std::vector<uint64_t>{1}));
  ASSERT_TRUE(sizes.set_sizes(std::vector<uint64_t>{6, 7}));
  EXPECT_EQ(text(sizes), "[6, 7]");
  // Size 256 goes to axis 256 of an unlabeled shape; the kinds reached by one-byte axis numbers
  // refuse 257 sizes before any is written, rather than writing the size of axis 256 into axis 0.
  std::vector<uint64_t> wide_sizes(257, 1);
  wide_sizes[256] = 9;
  Shape wide = UnlabeledShape{std::vector<uint64_t>(257, 1)};
  ASSERT_TRUE(wide.set_sizes(wide_sizes));
  EXPECT_EQ(wide.to_sizes(), wide_sizes);
  Shape wide_tagged = TaggedShape{std::vector<TaggedAxis>(257, TaggedAxis{L("a"), 1})};
  EXPECT_EQ(wide_tagged.set_sizes(wide_sizes).error().message(),
            "cannot set 257 axis sizes: an axis number is one byte");
  EXPECT_EQ(wide_tagged.to_sizes(), std::vector<uint64_t>(257, 1));
  // Counts from the last axis, so 0 is the size 7. With two axes, 2 is already out of range.
  EXPECT_EQ(sizes.size_from_innermost(0).value(), 7u);
  EXPECT_EQ(sizes.size_from_innermost(2).error().message(), "2 is out of the range 2");
  Shape multi = MultiShape{};
  // Checks just that the call on an empty multi-part shape does not panic; the returned result is
  // discarded.
  EXPECT_EQ(panic_message([&] { (void)multi.set_sizes({}); }), "<no panic>");

  Shape buffer = BufferShape{{}, {}, {}, {}, {{{L("w"), 3}, {L("x"), 5}}}, 8};
  // The tail of 3*5 = 15 is rounded up to the alignment, giving one untagged axis of 16.
  ASSERT_TRUE(buffer.flatten_buffer_tail());
  EXPECT_EQ(text(buffer), "[] | [] | [] | [] | [None=16](8)");
  EXPECT_EQ(Shape(UnlabeledShape{{2}}).flatten_buffer_tail().error().message(), "Shape: UnlabeledShape { inner: [2] }");

  BufferShape inner;
  inner.in_slice_shape.inner = {{L("h"), 4}};
  // Builds a split shape whose split axes have the given sizes, then asks for the shape left after
  // taking off the outer number of loops from the front.
  const auto inner_loop = [&](std::vector<uint64_t> split_sizes, uint64_t outer) {
    SplitShape split{{}, inner};
    for (const uint64_t size : split_sizes) split.split.inner.push_back({L("s"), size});
    const auto result = Shape(split).inner_loop_shape(outer);
    return result ? text(*result) : "error: " + result.error().message();
  };
  // After the loop of 4 is removed, a split of size 1 remains, and the result is a plain buffer
  // shape with no split part. A remaining split of 2, as in the next case, is kept.
  EXPECT_EQ(inner_loop({4, 1}, 1), "[] | [] | [] | [h=4] | [](0)");
  EXPECT_EQ(inner_loop({4, 2}, 1), "[s=2] | [] | [] | [] | [h=4] | [](0)");
  EXPECT_EQ(inner_loop({4}, 2), "error: Condition failed: `ndim_outer_loop <= self.split.ndim()`");
  // A plain buffer shape has no split axes to remove, so a count of 1 is refused.
  EXPECT_EQ(Shape(inner).inner_loop_shape(1).error().message(), "ndim_outer_loop (1) != 0 (0)");
  EXPECT_EQ(Shape(TaggedShape{}).inner_loop_shape(0).error().message(), "not supported shape");
}

TEST(Shapes, PlacedPositionsAndSlices) {
  // Flat positions are c at 0, k at 1, l at 2 and p at 3. Two cluster axes of size 1 separate
  // counting axes from counting volume: the first partitioning axis is at 3 because unit axes are
  // counted too.
  const Shape buffer = BufferShape{{{{L("c"), 2}}}, {{{L("k"), 1}, {L("l"), 1}}}, {{{L("p"), 4}}}, {}, {}, 0};
  EXPECT_EQ(buffer.cluster_outermost_index(), 1u);
  EXPECT_EQ(buffer.partitioning_outermost_index(), 3u);
  EXPECT_EQ(buffer.partitioning_ndim(), 1u);
  EXPECT_EQ(panic_message([] { (void)Shape(UnlabeledShape{{2}}).cluster_outermost_index(); }),
            "not implemented: [2] does not support cluster_outermost_index");
  EXPECT_TRUE(buffer.is_partitioned());
  EXPECT_FALSE(Shape(TaggedShape{}).is_partitioned());
  // An offset of 1 is enough to make a strided shape not compact, even with no axes.
  EXPECT_FALSE(Shape(StridedShape{{}, 1}).is_compact().value());
  EXPECT_FALSE(Shape(BufferShape{{{{L("c"), 3}}}, {}, {}, {}, {}, 0}).is_compact().value());
  // The tail of 3 is padded to 8 before multiplying, so the volume is 5*8 = 40, not 15.
  EXPECT_EQ(Shape(BufferShape{{}, {}, {}, {{{L("h"), 5}}}, {{{L("w"), 3}}}, 8}).in_slice_volume().value(), 40u);

  npu_config::Config config;
  config.num_slices = 16;
  {
    // The override is confined to this block, so it has ended before the one with a single slice
    // is set up below.
    const npu_config::testing::ScopedConfigOverride override(config);
    // The walk multiplies sizes from the outside until it reaches the 16 slices: 2*8 = 16 uses up
    // axes 0 and 1, so axis 2 is the first inside a slice. With [4, 8, 64] the product goes from 4
    // to 32 and never equals 16, hence the error.
    EXPECT_EQ(Shape(UnlabeledShape{{2, 8, 64}}).slice_outermost_axis().value().value, 2);
    EXPECT_EQ(Shape(UnlabeledShape{{4, 8, 64}}).slice_outermost_axis().error().message(),
              "cannot find slice_outermost_axis in [4, 8, 64]");
    // Past axis 255 the walk has no axis number: [2, 4, 1.., 3, 1] is refused there, rather
    // than reading axis 0 again for axis 256 and answering axis 1 for 257.
    std::vector<uint64_t> wide(258, 1);
    // 2*4 = 8 falls short of 16, and the ones that follow keep the product at 8, so the walk is
    // still looking when it runs out of axis numbers.
    wide[0] = 2;
    wide[1] = 4;
    wide[256] = 3;
    EXPECT_THAT(Shape(UnlabeledShape{wide}).slice_outermost_axis().error().message(),
                ::testing::EndsWith(" past its axis 255: an axis number is one byte"));
  }
  config.num_slices = 1;
  const npu_config::testing::ScopedConfigOverride override(config);
  // With one slice the target is met before any axis is used, so the answer is axis 0. A shape
  // with no axes meets it too, but has no axis to name, so the query fails.
  EXPECT_EQ(Shape(UnlabeledShape{{4}}).slice_outermost_axis().value().value, 0);
  EXPECT_FALSE(Shape(UnlabeledShape{}).slice_outermost_axis());
}

}  // namespace
}  // namespace npu_ir_common
