// Strided gathers into fresh tensor data and the sliding-window split of an axis.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/nd_array.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/access/tensor_window.h"
#include "npu-ir-common/tests/tag_builders.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using namespace tensor_test;
using tag_test::L;
using K = ElementKind;

// The pointer from get_if points into the temporary Shape, which lives until the end of this
// return statement, so the result is copied out in time. The dereference needs no check because
// strided puts a StridedShape in the Shape it returns.
StridedShape strided_layout(std::vector<std::pair<uint64_t, int64_t>> axes, int64_t offset = 0) {
  return *strided(std::move(axes), offset).get_if<StridedShape>();
}

TEST(TensorStridedGather, ReadsTheLayoutsPositionsThatLieInTheSource) {
  // Each source byte equals its own position, so the gathered bytes read directly as the positions
  // visited.
  const IrBuffer source = IrBuffer::from_vec(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7});
  TensorLike tensor(unlabeled({4}), K::RawInt8);
  ASSERT_TRUE(write_strided_into(tensor, strided_layout({{4, 2}}), source));
  EXPECT_EQ(bytes_of(tensor.buffer), (std::vector<uint8_t>{0, 2, 4, 6}));
  // With offset 3 the layout visits 3, 5, 7 and 9. Position 9 is past the eight source bytes, so
  // its element is 0, and not the 6 that the first write left there.
  ASSERT_TRUE(write_strided_into(tensor, strided_layout({{4, 2}}, 3), source));
  EXPECT_EQ(bytes_of(tensor.buffer), (std::vector<uint8_t>{3, 5, 7, 0}));

  // Elements of four bits are refused by the gather. Only the first 27 characters of the message
  // are compared, which is exactly the length of the expected prefix.
  TensorLike packed(unlabeled({2}), K::RawInt4);
  EXPECT_EQ(outcome(write_strided_into(packed, strided_layout({{2, 1}}), source)).substr(0, 27),
            "Invalid type reference of `");
  TensorLike flat(strided({{2, 1}}), K::RawInt8);
  EXPECT_EQ(outcome(read_from_projection(flat, source, 0)),
            "tensor shape(offset: 0, [None=2:1]) should be a projection.");
}

// Each element is read from the source at its axes' own strides, whatever place the buffer's
// views give it: the partitioning axes step by their power-of-two padded sizes there.
TEST(TensorStridedGather, AProjectionReadsTheSourceAtItsAxesStrides) {
  // Size 2 is its own power-of-two padding, while 3 is padded to 4. Only the second makes the
  // places in the tensor's buffer differ from a dense packing, so both are run.
  for (const uint64_t inner : {2, 3}) {
    // The source holds one leading element, then a dense [t=3][b=inner][a=2] tensor.
    ProjectionShape projection;
    projection.partitioning_shape.axes = {{L("a"), 2, 1}, {L("b"), inner, 2}};
    projection.tail_shape.axes = {{L("t"), 3, static_cast<int64_t>(2 * inner)}};
    projection.tail_shape_alignment = 1;
    std::vector<uint8_t> source(1 + 2 * inner * 3);
    std::iota(source.begin(), source.end(), uint8_t{0});
    TensorLike tensor(Shape(projection), K::RawInt8);
    // The source is copied into the buffer because the loops below still read it. The last
    // argument, 1, skips the leading element.
    ASSERT_TRUE(read_from_projection(tensor, IrBuffer::from_vec(std::vector<uint8_t>(source)), 1));
    std::vector<int8_t> expected;
    // The view runs over the partitioning axes first and the tail axis last, so t is the innermost
    // loop. For inner = 3, the element a=1, b=2, t=1 comes from source position 1 + 1 + 4 + 6 =
    // 12.
    for (uint64_t a = 0; a < 2; ++a)
      for (uint64_t b = 0; b < inner; ++b)
        for (uint64_t t = 0; t < 3; ++t) expected.push_back(static_cast<int8_t>(source[1 + a + 2 * b + 2 * inner * t]));
    EXPECT_EQ(elements_of(tensor.view<int8_t>().value()), expected) << inner;
  }
}

TEST(TensorSlideAxis, SplitsAStridedAxisWithoutTouchingTheBuffer) {
  const TensorLike original = tensor_on(Shape(StridedShape{{StridedAxis{L("t"), 4, 1}}, 0}), K::RawInt8, {1, 2, 3, 4});
  TensorLike tensor = original;
  // A window of 2 over 4 elements has 4 - 2 + 1 = 3 positions. Both new axes keep stride 1, so
  // element (f, w) lies at f + w and the windows overlap in the same bytes.
  ASSERT_TRUE(slide_axis(tensor, L("t"), 2));
  EXPECT_EQ(tensor.shape, Shape(StridedShape{{StridedAxis{L("t/f"), 3, 1}, StridedAxis{L("t/w"), 2, 1}}, 0}));
  // Equal data pointers show both that copying the tensor shared its bytes and that the split
  // wrote no new ones.
  EXPECT_EQ(tensor.buffer.as_slice().data(), original.buffer.as_slice().data());

  tensor = original;
  // A window as long as the axis is the largest allowed and leaves one position. A window of 5 is
  // an error that leaves the shape as it was.
  ASSERT_TRUE(slide_axis(tensor, uint64_t{0}, 4));
  EXPECT_EQ(tensor.shape.to_sizes(), (std::vector<uint64_t>{1, 4}));
  tensor = original;
  EXPECT_FALSE(slide_axis(tensor, uint64_t{0}, 5));
  EXPECT_EQ(tensor.shape, original.shape);

  // Per-axis quantization and unlabeled shapes end in a panic, not in a returned error, even for a
  // window of 1.
  TensorLike per_axis =
      tensor_on(strided({{2, 1}}), ElementType(K::Int8, QuantizationInfo{{{-1, 1}, {-1, 1}}, {AxisIndex{0}}}), {0, 0});
  EXPECT_EQ(panic_message([&] { (void)slide_axis(per_axis, uint64_t{0}, 1); }), "should manipulate quantization info");
  TensorLike plain = tensor_on(unlabeled({2}), K::RawInt8, {0, 0});
  EXPECT_EQ(panic_message([&] { (void)slide_axis(plain, uint64_t{0}, 1); }), "not implemented");
}

TEST(TensorSlideAxis, WritesOutTheWindowsOfAProjectionShape) {
  ProjectionShape projection;
  projection.tail_shape.axes = {StridedAxis{L("t"), 4, 1}};
  projection.tail_shape_alignment = 1;
  const TensorLike original = tensor_on(projection, K::RawInt8, {1, 2, 3, 4});
  TensorLike tensor = original;
  // The windows {1, 2}, {2, 3} and {3, 4} are stored one after another, so four bytes become six.
  // The shared original must keep its own bytes, which is checked below.
  ASSERT_TRUE(slide_axis(tensor, L("t"), 2));
  EXPECT_EQ(tensor.shape.to_sizes(), (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(bytes_of(tensor.buffer), (std::vector<uint8_t>{1, 2, 2, 3, 3, 4}));
  EXPECT_EQ(bytes_of(original.buffer), (std::vector<uint8_t>{1, 2, 3, 4}));

  tensor = original;
  EXPECT_EQ(outcome(slide_axis(tensor, uint64_t{1}, 2)), "axis(1) not found");
  EXPECT_FALSE(slide_axis(tensor, L("t"), 5));
  EXPECT_EQ(tensor.shape, original.shape);
}

// Strides (3, 1) store H by H with W running fastest, and (1, 2) store W by W with H running
// fastest. Both cover the same six positions.
StridedShape hw(int64_t h_stride, int64_t w_stride) {
  return StridedShape{{StridedAxis{L("H"), 2, h_stride}, StridedAxis{L("W"), 3, w_stride}}, 0};
}

// The partitioning axes of a projection shape step by their power-of-two padded sizes in the
// buffer: the sliding window and the stepping read the old elements where the tensor's views
// keep them.
TEST(TensorSlideAxis, ReadsAProjectionShapeWhereItsViewsKeepTheElements) {
  // Both operations drop to the same check: which positions of an old row of three survive. A
  // window of 2 gives {0, 1} and {1, 2}, while a step of 2 keeps 0 and 2.
  const struct {
    const char* operation;
    std::function<base::Result<void, base::Report>(TensorLike&)> run;
    std::vector<size_t> kept;  // the positions of a row of t that each new row holds
  } cases[] = {
      {"slide_axis", [](TensorLike& tensor) { return slide_axis(tensor, L("t"), 2); }, {0, 1, 1, 2}},
      {"adjust_axis", [](TensorLike& tensor) { return adjust_axis(tensor, L("t"), 2); }, {0, 2}},
  };
  for (const auto& c : cases) {
    for (const uint64_t inner : {2, 3}) {
      ProjectionShape projection;
      // Strides of 0 on the partitioning axes cannot tell the rows apart, so correct results
      // depend on the padded sizes that place them in the buffer.
      projection.partitioning_shape.axes = {{L("a"), 2, 0}, {L("b"), inner, 0}};
      projection.tail_shape.axes = {{L("t"), 3, 1}};
      TensorLike tensor(Shape(projection), K::RawInt8);
      // Values start at 1, so a 0 in the result cannot pass for an element. The largest is 18,
      // well within int8_t.
      std::vector<int8_t> values(2 * inner * 3);
      std::iota(values.begin(), values.end(), int8_t{1});
      // The values go in through the tensor's own layout, so the test need not work out the
      // padding by hand.
      ASSERT_TRUE(tensor.write_array(array_of<int8_t>({2, inner, 3}, values).view()));
      ASSERT_TRUE(c.run(tensor));
      std::vector<int8_t> expected;
      // There are 2 * inner rows of three values. In row 1, with values 4, 5, 6, the sliding
      // window expects 4, 5, 5, 6 and the stepping expects 4, 6.
      for (size_t row = 0; row < values.size() / 3; ++row) {
        for (const size_t position : c.kept) expected.push_back(values[3 * row + position]);
      }
      EXPECT_EQ(elements_of(tensor.view<int8_t>().value()), expected)
          << c.operation << " " << fmt::format("{}", tensor.shape);
    }
  }
}

TEST(TensorViewAsStrided, ReordersTheDescriptionOrCopiesByLabel) {
  const TensorLike original = tensor_on(Shape(hw(3, 1)), K::RawInt8, {0, 1, 2, 3, 4, 5});
  TensorLike tensor = original;
  // Each label keeps its size and stride, so every element stays where it was and only the order
  // of the axes changes.
  StridedShape reordered{{StridedAxis{L("W"), 3, 1}, StridedAxis{L("H"), 2, 3}}, 0};
  ASSERT_TRUE(view_as_strided(tensor, reordered));
  EXPECT_EQ(tensor.shape, Shape(reordered));
  EXPECT_EQ(tensor.buffer.as_slice().data(), original.buffer.as_slice().data());

  tensor = original;
  tensor.name = "x";
  // The strides differ here, so elements move: the one at H=1, W=0 goes from position 3 to
  // position 1. The copy also ends up without the name set above.
  ASSERT_TRUE(view_as_strided(tensor, hw(1, 2)));
  EXPECT_EQ(bytes_of(tensor.buffer), (std::vector<uint8_t>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(tensor.name, "");
  // With no bytes to move, the new layout is still taken on and the buffer stays empty.
  TensorLike empty(Shape(hw(3, 1)), K::RawInt8);
  ASSERT_TRUE(view_as_strided(empty, hw(1, 2)));
  EXPECT_EQ(empty.shape, Shape(hw(1, 2)));
  EXPECT_EQ(empty.buffer.len(), 0U);
}

TEST(TensorAdjustAxis, StepsAnAxisByAFactor) {
  const TensorLike original =
      tensor_on(Shape(StridedShape{{StridedAxis{L("t"), 5, 1}}, 0}), K::RawInt8, {0, 1, 2, 3, 4});
  TensorLike tensor = original;
  // Stepping 5 elements by 2 keeps positions 0, 2 and 4. The size rounds up to 3 and the stride
  // becomes 2, over the untouched buffer.
  ASSERT_TRUE(adjust_axis(tensor, L("t"), 2));
  EXPECT_EQ(tensor.shape, Shape(StridedShape{{StridedAxis{L("t"), 3, 2}}, 0}));
  EXPECT_EQ(tensor.buffer.as_slice().data(), original.buffer.as_slice().data());
  EXPECT_EQ(outcome(adjust_axis(tensor, L("u"), 2)), "tag(u) not found");

  ProjectionShape projection;
  projection.tail_shape.axes = {StridedAxis{L("t"), 7, 1}};
  projection.tail_shape_alignment = 1;
  TensorLike projected = tensor_on(projection, K::RawInt8, {0, 1, 2, 3, 4, 5, 6});
  // For a projection shape the kept elements 0, 3 and 6 are written out densely, where a strided
  // shape would only change its stride.
  ASSERT_TRUE(adjust_axis(projected, L("t"), 3));
  EXPECT_EQ(bytes_of(projected.buffer), (std::vector<uint8_t>{0, 3, 6}));
  EXPECT_EQ(outcome(adjust_axis(projected, L("u"), 3)), "tag(u) not found");
}

}  // namespace
}  // namespace npu_ir_common
