// The kernels of the primitive operators that move bits (Where, Slide, Stride, GatherElements)
// and the small arms (IsNan, FpToFxp, Pow, unary math).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/panic_message.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/primitive/last_mask.h"
#include "npu-executor-common/primitive/primitive_kernels.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-ir-common/access/tensor_read.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_aten::PrimitiveOperatorKind;
using npu_ir_common::ElementType;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using K = npu_ir_common::ElementKind;

// Indices into the maps built by map_of, which numbers its tensors from 0 in the order they are
// listed. Reordering a list therefore changes the role a tensor plays in the call.
const TensorIndex k0{0}, k1{1}, k2{2}, k3{3};

// Reduces a result to its error message, or to "ok" on success. The buffer is dropped, so this
// suits checks where acceptance matters and the values do not.
std::string error_of(const PrimitiveBuffer& result) { return result ? "ok" : result.error().message(); }

// Checks that Where moves raw bits: operands are matched by row-major position, whatever their
// shapes or strides, and no value is converted to the output's type.
TEST(PrimitiveWhere, CopiesTheSelectedBitsByRowMajorPosition) {
  // A NaN with its own payload would not survive every float operation, and it compares unequal to
  // itself as a float. The results are therefore read back as uint32_t, which also tells
  // 0x80000000, a negative zero, from a plain zero.
  const uint32_t payload_nan = 0x7FC01234;
  // cond of shape [2, 3] pairs with an output of shape [6]; a byte of 2 counts as true.
  const TensorLikeMap map = map_of({
      tensor<uint8_t>(dims({2, 3}), K::Bool, {2, 0, 1, 0, 0, 1}),
      tensor<uint32_t>(dims({6}), K::Float32, {payload_nan, 0x80000000, 3, 4, 5, 6}),
      tensor<int32_t>(dims({6}), K::RawInt32, {-1, -2, -3, -4, -5, -6}),
      TensorLike(dims({6}), K::Float32),
  });
  // Flags 2, 0, 1, 0, 0, 1 take positions 0, 2 and 5 from x and the others from y. The integers
  // -2, -4 and -5 arrive in the Float32 output as their two's complement bits, 0xFFFFFFFE,
  // 0xFFFFFFFC and 0xFFFFFFFB.
  EXPECT_EQ(values_of<uint32_t>(calculate_where(k0, k1, k2, k3, map).value()),
            (std::vector<uint32_t>{payload_nan, 0xFFFFFFFE, 3, 0xFFFFFFFC, 0xFFFFFFFB, 6}));

  // A strided x is read by logical position.
  const TensorLikeMap transposed = map_of({
      tensor<uint8_t>(dims({2, 2}), K::Bool, {1, 1, 1, 0}),
      tensor<float>(strided({{2, 1}, {2, 2}}), K::Float32, {1, 2, 3, 4}),
      tensor<float>(dims({2, 2}), K::Float32, {9, 9, 9, 9}),
      TensorLike(dims({2, 2}), K::Float32),
  });
  // Element [i, j] of x lies at slot i + 2j, so in row-major order x reads 1, 3, 2, 4. The last
  // flag is 0 and takes the 9 from y.
  EXPECT_EQ(values_of<float>(calculate_where(k0, k1, k2, k3, transposed).value()), (std::vector<float>{1, 3, 2, 9}));

  // A strided output is written through its strides and offset; the gap stays zero.
  const TensorLikeMap strided_out = map_of({
      tensor<uint8_t>(dims({2, 2}), K::Bool, {1, 1, 0, 0}),
      tensor<float>(dims({2, 2}), K::Float32, {1, 2, 3, 4}),
      tensor<float>(dims({2, 2}), K::Float32, {9, 9, 9, 9}),
      TensorLike(strided({{2, 1}, {2, 2}}, 1), K::Float32),
  });
  // Element [i, j] of the output goes to slot 1 + i + 2j. The values 1, 2, 9, 9 in row-major order
  // therefore land in slots 1, 3, 2 and 4, and slot 0, in front of the offset, keeps its zero.
  EXPECT_EQ(values_of<float>(calculate_where(k0, k1, k2, k3, strided_out).value()),
            (std::vector<float>{0, 1, 9, 2, 9}));
}

TEST(PrimitiveWhere, Refusals) {
  // The parameters are moved into the map in the order cond, x, y, output, which matches k0 to k3.
  const auto where = [](TensorLike cond, TensorLike x, TensorLike y, TensorLike out) {
    return error_of(
        calculate_where(k0, k1, k2, k3, map_of({std::move(cond), std::move(x), std::move(y), std::move(out)})));
  };
  const TensorLike flags = tensor<uint8_t>(dims({3}), K::Bool, {1, 0, 1});
  const TensorLike three = tensor<float>(dims({3}), K::Float32, {1, 2, 3});
  const TensorLike two = tensor<float>(dims({2}), K::Float32, {1, 2});
  const TensorLike out(dims({3}), K::Float32);
  // The counts are compared with the output's three elements, and the message lists all three
  // operands although y alone is short.
  EXPECT_EQ(where(flags, three, two, out),
            "Where needs 3 elements in each operand for its output; cond holds 3, x 3, y 2");
  // The counts agree here, so the refusal comes from the type of cond, which has to be Bool.
  EXPECT_EQ(where(three, three, three, out), "Invalid type reference of `bool` to tensor of type `Float32`");
  // An output without elements is accepted even though the operands hold three each, where a
  // non-empty output would need matching counts.
  EXPECT_EQ(where(flags, three, three, TensorLike(dims({0}), K::Float32)), "ok");
  // Element types of a model that Where has no instance for are its error, not a stop.
  EXPECT_EQ(where(flags, flags, flags, out), "not implemented: Where - Bool");
  // RawInt5 values take a byte each, as three bytes for three elements show. The flags and the
  // counts are valid, so the error is about the type of x and y.
  const TensorLike fives = tensor<uint8_t>(dims({3}), K::RawInt5, {1, 2, 3});
  EXPECT_EQ(where(flags, fives, fives, TensorLike(dims({3}), K::RawInt5)), "internal error: entered unreachable code");
}

TEST(PrimitiveSlideStride, MoveSlicesAlongTheAxis) {
  // Slides a window along axis 0 of a list. The length is read into n before the values are moved
  // into the tensor, since a moved vector no longer has a dependable size.
  const auto slide = [](std::vector<int32_t> values, std::vector<uint64_t> out_sizes, uint64_t window) {
    const auto n = values.size();
    const TensorLikeMap map = map_of({tensor<int32_t>(dims({n}), K::RawInt32, std::move(values)),
                                      TensorLike(dims(std::move(out_sizes)), K::RawInt32)});
    return values_of<int32_t>(calculate_slide(map, k0, k1, 0, window).value());
  };
  // Windows start one element apart: four values and a window of 2 give 4 - 2 + 1 = 3 rows, and
  // neighbouring rows share a value.
  EXPECT_EQ(slide({1, 2, 3, 4}, {3, 2}, 2), (std::vector<int32_t>{1, 2, 2, 3, 3, 4}));
  // A window as long as the axis fits once, giving a single row that equals the input.
  EXPECT_EQ(slide({1, 2, 3}, {1, 3}, 3), (std::vector<int32_t>{1, 2, 3}));
  // A window of 3 does not fit in two values. The count of rows comes out as 0 rather than
  // wrapping below zero in unsigned arithmetic.
  EXPECT_EQ(slide({1, 2}, {0, 3}, 3), (std::vector<int32_t>{}));

  // Takes steps through the six values 0 to 5. The caller must name the matching output length,
  // which is 6 divided by the size of the step, rounded up; another length would be an error.
  const auto stride = [](int64_t step, uint64_t out) {
    const TensorLikeMap map =
        map_of({tensor<float>(dims({6}), K::Float32, {0, 1, 2, 3, 4, 5}), TensorLike(dims({out}), K::Float32)});
    return values_of<float>(calculate_stride(map, k0, k1, 0, step).value());
  };
  EXPECT_EQ(stride(2, 3), (std::vector<float>{0, 2, 4}));
  EXPECT_EQ(stride(4, 2), (std::vector<float>{0, 4}));
  // A negative step starts at the last element and walks towards the first, so -2 picks positions
  // 5, 3 and 1.
  EXPECT_EQ(stride(-2, 3), (std::vector<float>{5, 3, 1}));
  EXPECT_EQ(stride(-1, 6), (std::vector<float>{5, 4, 3, 2, 1, 0}));
  // A step longer than the axis still yields its starting element, here the last one.
  EXPECT_EQ(stride(-9, 1), (std::vector<float>{5}));

  // Strided input with an offset, along the inner axis; 16-bit units kept bit for bit.
  const TensorLikeMap inner =
      map_of({tensor<uint16_t>(strided({{2, 3}, {3, 1}}, 1), K::Bfloat16, {0, 0xFFC1, 2, 0x8000, 4, 5, 6}),
              TensorLike(dims({2, 2}), K::Bfloat16)});
  // Element [i, j] sits at slot 1 + 3i + j. Columns 0 and 2 come from slots 1 and 3 for the first
  // row and slots 4 and 6 for the second. Comparing as uint16_t checks the NaN 0xFFC1 and the
  // negative zero 0x8000 exactly.
  EXPECT_EQ(values_of<uint16_t>(calculate_stride(inner, k0, k1, 1, 2).value()),
            (std::vector<uint16_t>{0xFFC1, 0x8000, 4, 6}));
  // The axis, step, window and output sizes come from a model: each that does not fit is the
  // operator's error.
  EXPECT_EQ(calculate_stride(inner, k0, k1, 1, 0).error().message(), "invalid step: 0");
  // The input has two axes, so 1 is the last valid axis number.
  EXPECT_EQ(calculate_stride(inner, k0, k1, 2, 1).error().message(),
            "index out of bounds: the len is 2 but the index is 2");
  EXPECT_EQ(calculate_slide(inner, k0, k1, 1, 0).error().message(), "assertion failed: window != 0");
  // A step of 1 keeps all three columns while the output declares two. The message gives the
  // declared sizes first, then the sizes the operator would produce.
  EXPECT_EQ(calculate_stride(inner, k0, k1, 1, 1).error().message(),
            "assertion failed: the output's sizes [2, 2] receive [2, 3]");
  // Packed 4-bit values, low half first: 1..5 strided by 2 are 1, 3, 5 in two bytes.
  const TensorLikeMap packed =
      map_of({tensor<uint8_t>(dims({5}), K::RawInt4, {0x21, 0x43, 0x05}), TensorLike(dims({3}), K::RawInt4)});
  // The three picked values sit in the low halves of their source bytes, yet 3 has to be written
  // to a high half: 1 and 3 form 0x31, and 5 is left alone in the low half of 0x05. Copying whole
  // bytes could not give this.
  EXPECT_EQ(values_of<uint8_t>(calculate_stride(packed, k0, k1, 0, 2).value()), (std::vector<uint8_t>{0x31, 0x05}));
  // Rows of 3 packed values stored 4 apart, into rows of 2 stored 4 apart: the rows' own sizes
  // are moved, the padding halves stay zero.
  const auto aligned_rows = [](uint64_t columns) {
    // Builds two rows whose stored length is rounded up to a multiple of 4 elements, so with 4-bit
    // values a row takes two bytes whether it has 2 or 3 columns.
    npu_ir_common::BufferShape rows;
    rows.in_slice_shape.inner = {{npu_ir_common::NoneTag{}, 2}};
    rows.tail_shape.inner = {{npu_ir_common::NoneTag{}, columns}};
    rows.tail_shape_alignment = 4;
    return rows;
  };
  const TensorLikeMap packed_rows = map_of({tensor<uint8_t>(aligned_rows(3), K::RawInt4, {0x21, 0x03, 0x54, 0x06}),
                                            TensorLike(aligned_rows(2), K::RawInt4)});
  // The rows read 1, 2, 3 and 4, 5, 6. Columns 0 and 2 give 1, 3 and 4, 6, packed as 0x31 and
  // 0x64. Each is followed by a zero byte because the output's rows are padded to four halves as
  // well.
  EXPECT_EQ(values_of<uint8_t>(calculate_stride(packed_rows, k0, k1, 1, 2).value()),
            (std::vector<uint8_t>{0x31, 0x00, 0x64, 0x00}));
  EXPECT_EQ(calculate_slide(inner, k0, k1, 2, 1).error().message(),
            "index out of bounds: the len is 2 but the index is 2");
  // With a step of 1 all five packed values would be moved, but the output declares three. The
  // sizes are counted in elements, not in bytes.
  EXPECT_EQ(calculate_stride(packed, k0, k1, 0, 1).error().message(),
            "assertion failed: the output's sizes [3] receive [5]");
  // A declared output far larger than what the operator moves is refused before its memory is
  // asked for.
  const uint64_t vast = uint64_t{1} << 40;
  const TensorLikeMap small = map_of({tensor<float>(dims({2}), K::Float32, {1, 2}), TensorLike(dims({vast}), K::Float32),
                                      TensorLike(dims({vast, 2}), K::Float32)});
  EXPECT_EQ(calculate_stride(small, k0, k1, 0, 1).error().message(),
            "assertion failed: the output's sizes [1099511627776] receive [2]");
  // Two values under a window of 2 give one row of two. The inner size agrees with the declared
  // one, and the outer size alone causes the refusal.
  EXPECT_EQ(calculate_slide(small, k0, k2, 0, 2).error().message(),
            "assertion failed: the output's sizes [1099511627776, 2] receive [1, 2]");
}

TEST(PrimitiveGatherElements, SelectsAlongTheAxisFromEitherEnd) {
  const TensorLike data = tensor<float>(dims({3}), K::Float32, {10, 11, 12});
  // Gathers along axis 0 into an output as long as the indices, and returns either the joined
  // values or the error message, so that both kinds of outcome are compared as text. The failure
  // is returned first because the output is meaningful only after success.
  const auto gather = [&](std::vector<int64_t> indices) -> std::string {
    const auto n = indices.size();
    TensorLike out(dims({n}), K::Float32);
    const auto done = gather_elements(data, out, tensor<int64_t>(dims({n}), K::RawInt64, std::move(indices)), 0);
    if (!done) return done.error().message();
    return fmt::format("{}", fmt::join(values_of<float>(out.buffer), ","));
  };
  // A negative index counts from the end: with three values, -3 is the first and -1 the last.
  EXPECT_EQ(gather({-3, -1, 0, 2}), "10,12,10,12");
  // For an axis of 3 the accepted indices run from -3 to 2. This row steps one past the upper end,
  // the next one past the lower end. The valid 0 in front does not rescue the call.
  EXPECT_EQ(gather({0, 3}), "GatherElements index is out of bounds");
  EXPECT_EQ(gather({-4}), "GatherElements index is out of bounds");
  EXPECT_EQ(gather({}), "");
  // An axis past the data's axes and an output longer than the indices, which a model can
  // declare, are errors.
  TensorLike one(dims({1}), K::Float32);
  // The data have a single axis, so axis 1 is refused although the index 0 would be valid on axis
  // 0.
  EXPECT_EQ(gather_elements(data, one, tensor<int64_t>(dims({1}), K::RawInt64, {0}), 1).error().message(),
            "index out of bounds: the len is 1 but the index is 1");
  TensorLike five(dims({5}), K::Float32);
  // Five output positions would need five indices. The sizes are compared up front, and the
  // message reports the output's 5 against the 3 that exist.
  EXPECT_EQ(gather_elements(data, five, tensor<int64_t>(dims({3}), K::RawInt64, {0, 1, 2}), 0).error().message(),
            "index out of bounds: the len is 3 but the index is 5");
  // Data or indices of another rank than the output: each named with the two ranks.
  TensorLike matrix(dims({1, 1}), K::Float32);
  EXPECT_EQ(gather_elements(data, matrix, tensor<int64_t>(dims({1, 1}), K::RawInt64, {0}), 0).error().message(),
            "assertion `left == right` failed: the data have the output's rank\n  left: 1\n right: 2");
  // The data now have two axes like the output, which lets the call pass the first rank check and
  // reach the one for the indices.
  EXPECT_EQ(gather_elements(tensor<float>(dims({1, 3}), K::Float32, {10, 11, 12}), matrix,
                            tensor<int64_t>(dims({1}), K::RawInt64, {0}), 0)
                .error()
                .message(),
            "assertion `left == right` failed: the indices have the output's rank\n  left: 1\n right: 2");
  // So is one far larger than the indices, before any of its memory is asked for.
  TensorLike vast(dims({uint64_t{1} << 40}), K::Float32);
  EXPECT_EQ(gather_elements(data, vast, tensor<int64_t>(dims({3}), K::RawInt64, {0, 1, 2}), 0).error().message(),
            "index out of bounds: the len is 3 but the index is 1099511627776");

  // Axis 1 of a [2, 3] matrix with i32 indices of shape [2, 2].
  TensorLike out(dims({2, 2}), K::RawInt32);
  // The data carry a scale of 0.5 and the output is RawInt32, yet the call succeeds: both are
  // stored in 32 bits, and the bits are moved without applying the scale.
  ASSERT_TRUE(
      gather_elements(tensor<int32_t>(dims({2, 3}), ElementType::int32_with_scale(0.5).value(), {1, 2, 3, 4, 5, 6}),
                      out, tensor<int32_t>(dims({2, 2}), K::RawInt32, {2, 0, -1, 1}), 1));
  // The first row 1, 2, 3 is read at 2 and 0, giving 3 and 1. The second row 4, 5, 6 is read at -1
  // and 1, giving 6 and 5.
  EXPECT_EQ(values_of<int32_t>(out.buffer), (std::vector<int32_t>{3, 1, 6, 5}));

  // Asks for a combination of types that is refused and returns the message. The tensors are given
  // no values, as the refusal concerns their types alone.
  const auto refusal = [&](ElementType data_type, ElementType index_type) {
    TensorLike target(dims({1}), data_type);
    return gather_elements(TensorLike(dims({1}), data_type), target, TensorLike(dims({1}), index_type), 0)
        .error()
        .message();
  };
  // The message names storage widths instead of element types: the quantised 8-bit data appear as
  // EightBits, and the indices as SixtyFourBits.
  EXPECT_EQ(refusal(ElementType::int8_with_zero_point_and_scale(0, 1.0).value(), K::RawInt64),
            "not implemented: GatherElements: input/output precision EightBits, indices precision SixtyFourBits");
  EXPECT_EQ(refusal(K::Float32, K::RawInt16),
            "not implemented: GatherElements: input/output precision ThirtyTwoBits, indices precision SixteenBits");
  TensorLike half_out(dims({1}), K::Float16);
  // Float16 data have the same width as bf16 but are still refused by type. The matcher checks the
  // end of the message and leaves its beginning open.
  EXPECT_THAT(gather_elements(tensor<uint16_t>(dims({1}), K::Float16, {0}), half_out,
                              tensor<int32_t>(dims({1}), K::RawInt32, {0}), 0)
                  .error()
                  .message(),
              ::testing::EndsWith("bf16` to tensor of type `Float16`"));
}

// An output record laid out with gaps (an aligned tail, strides and an offset) receives the
// gathered values at its own positions, its padding zero; its own sizes are the positions
// computed, not the aligned ones.
TEST(PrimitiveGatherElements, WritesThroughTheOutputsLayout) {
  // Along axis 1 the indices 2, 0, -1 pick 3, 1, 3 from the first row, and 1, 1, 0 pick 5, 5, 4
  // from the second. The three cases store these same six values in different layouts.
  const TensorLike data = tensor<float>(dims({2, 3}), K::Float32, {1, 2, 3, 4, 5, 6});
  const TensorLike indices = tensor<int32_t>(dims({2, 3}), K::RawInt32, {2, 0, -1, 1, 1, 0});
  // The stored column is the whole buffer, gaps included. The aligned rows end in one padding slot
  // each. The strided layout puts the rows at slots 1 and 6, which leaves slots 0, 4 and 5 zero.
  const struct {
    npu_ir_common::Shape shape;
    std::vector<float> stored;
  } cases[] = {
      {dims({2, 3}), {3, 1, 3, 5, 5, 4}},
      {aligned_rows(2, 3, 4), {3, 1, 3, 0, 5, 5, 4, 0}},
      {strided({{2, 5}, {3, 1}}, 1), {0, 3, 1, 3, 0, 0, 5, 5, 4}},
  };
  for (const auto& c : cases) {
    TensorLike out(c.shape, K::Float32);
    const auto done = gather_elements(data, out, indices, 1);
    // Stops the test on failure, so the buffer is not read after a refused gather.
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(values_of<float>(out.buffer), c.stored) << fmt::format("{:?}", base::dbg(c.shape));
  }
}

// The parallel loops of Where and GatherElements write the same bytes on one thread and many.
TEST(PrimitiveBitMoves, SameBytesForAnyThreadCount) {
  // This is 262144 elements, and n / 512 is 512 again, so the gathered matrices are square.
  const size_t n = size_t{1} << 18;
  std::vector<uint8_t> flags(n);
  std::vector<float> x(n), y(n);
  std::vector<int32_t> index(n);
  for (size_t i = 0; i < n; ++i) {
    // True exactly where i is a multiple of 3, because 7 leaves a remainder of 1 when divided by
    // 3.
    flags[i] = static_cast<uint8_t>((i * 7) % 3 == 0);
    // x counts up and y holds the negated value, so past position 0 the sign of a result tells
    // which operand it came from and its size tells the position. All these integers are exact in
    // a float.
    x[i] = static_cast<float>(i);
    y[i] = -static_cast<float>(i);
    // Scatters the indices over -256 to 255, which is valid for an axis of 512 and covers both
    // signs. The remainder is cast to a signed type before 256 is subtracted; in unsigned
    // arithmetic small remainders would wrap around.
    index[i] = static_cast<int32_t>((i * 2654435761U) % 512) - 256;
  }
  const TensorLikeMap map = map_of({tensor<uint8_t>(dims({n}), K::Bool, flags), tensor<float>(dims({n}), K::Float32, x),
                                    tensor<float>(dims({n}), K::Float32, y), TensorLike(dims({n}), K::Float32)});
  const TensorLike data = tensor<float>(dims({512, n / 512}), K::Float32, x);
  const TensorLike indices = tensor<int32_t>(dims({512, n / 512}), K::RawInt32, index);
  // Runs both kernels with a fresh gather output, so that the second run cannot pass on values
  // left by the first. The pair lets one comparison cover both results.
  const auto run = [&] {
    TensorLike gathered(dims({512, n / 512}), K::Float32);
    EXPECT_TRUE(gather_elements(data, gathered, indices, 0));
    return std::pair(values_of<float>(calculate_where(k0, k1, k2, k3, map).value()), values_of<float>(gathered.buffer));
  };
  const auto many = run();
  // An arena of size 1 keeps the parallel loops started inside it on the calling thread. The first
  // run used the default arena.
  EXPECT_EQ(tbb::task_arena(1).execute(run), many);
  // These two checks tie the result to known values, as two equally wrong runs would compare
  // equal: 3 is a multiple of 3 and takes x, 1 is not and takes y.
  EXPECT_EQ(many.first[3], 3.0F);
  EXPECT_EQ(many.first[1], -1.0F);
}

// --- small arms and unary math -------------------------------------------------------------

TEST(PrimitiveSmallArms, IsNanFixedPointAndPow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TensorLike floats = tensor<float>(dims({3}), K::Float32, {1, nan, -INFINITY});
  // Infinity is not a NaN, so the third answer is 0.
  EXPECT_EQ(values_of<uint8_t>(calculate_is_nan(floats, TensorLike(dims({3}), K::Bool)).value()),
            (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(
      values_of<uint8_t>(
          calculate_is_nan(tensor<int32_t>(dims({2}), K::RawInt32, {1, 2}), TensorLike(dims({2}), K::Bool)).value()),
      (std::vector<uint8_t>{0, 0}));
  // A Bool input has no rule here and is refused, unlike the integers above, which are answered
  // with zeros.
  EXPECT_EQ(calculate_is_nan(tensor<uint8_t>(dims({1}), K::Bool, {1}), TensorLike(dims({1}), K::Bool)).error().message(),
            "not yet implemented");
  // Integers give one false per element, also where the rows are stored aligned (3 apart 4),
  // as floats give one answer per element.
  npu_ir_common::BufferShape rows;
  // Two rows of three elements, stored in eight slots because each row is rounded up to four.
  rows.in_slice_shape.inner = {{npu_ir_common::NoneTag{}, 2}};
  rows.tail_shape.inner = {{npu_ir_common::NoneTag{}, 3}};
  rows.tail_shape_alignment = 4;
  EXPECT_EQ(values_of<uint8_t>(calculate_is_nan(tensor<int32_t>(rows, K::RawInt32, {1, 2, 3, 0, 4, 5, 6, 0}),
                                                TensorLike(dims({2, 3}), K::Bool))
                                   .value()),
            std::vector<uint8_t>(6, 0));
  // The six answers follow the elements, not the eight stored slots: the NaN is element 1, and the
  // padding slots leave no answers behind.
  EXPECT_EQ(values_of<uint8_t>(calculate_is_nan(tensor<float>(rows, K::Float32, {1, nan, 3, 0, 4, 5, 6, 0}),
                                                TensorLike(dims({2, 3}), K::Bool))
                                   .value()),
            (std::vector<uint8_t>{0, 1, 0, 0, 0, 0}));

  // BitNot flips the lowest bit of every stored byte, whatever the other bits hold; a strided
  // input is read through its strides, and a non-Bool input or output is refused.
  EXPECT_EQ(values_of<uint8_t>(calculate_bit_not(tensor<uint8_t>(dims({5}), K::Bool, {0, 1, 2, 0x80, 0xFF}),
                                                 TensorLike(dims({5}), K::Bool))
                                   .value()),
            (std::vector<uint8_t>{1, 0, 3, 0x81, 0xFE}));
  // A size of 2 and a stride of 2 read the bytes 2 and 1 and skip the nines. Flipping the lowest
  // bit turns them into 3 and 0.
  EXPECT_EQ(values_of<uint8_t>(calculate_bit_not(tensor<uint8_t>(strided({{2, 2}}), K::Bool, {2, 9, 1, 9}),
                                                 TensorLike(dims({2}), K::Bool))
                                   .value()),
            (std::vector<uint8_t>{3, 0}));
  EXPECT_EQ(calculate_bit_not(tensor<int8_t>(dims({1}), K::RawInt8, {1}), TensorLike(dims({1}), K::Bool))
                .error()
                .message(),
            "not yet implemented");
  EXPECT_EQ(calculate_bit_not(tensor<uint8_t>(dims({1}), K::Bool, {1}), TensorLike(dims({1}), K::RawUint8))
                .error()
                .message(),
            "Invalid type reference of `bool` to tensor of type `RawUint8`");

  // The inputs cover rounding at halves, a value just below one half, saturation at both ends, and
  // NaNs of both signs.
  const TensorLike fx =
      tensor<float>(dims({8}), K::Float32, {2.5F, -2.5F, 0.49999997F, 3e9F, -INFINITY, -nan, nan, -0.4F});
  // Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. The value 0.49999997 must give
  // 0, whereas adding 0.5 in f32 and truncating would give 1. Values out of range saturate, and a
  // NaN goes to the end that its sign selects. The minimum is spelled as a difference because
  // 2147483648 does not fit an int.
  EXPECT_EQ(values_of<int32_t>(fp_to_fxp(fx).value()),
            (std::vector<int32_t>{3, -3, 0, 2147483647, -2147483647 - 1, -2147483647 - 1, 2147483647, 0}));
  EXPECT_EQ(values_of<float>(fx.buffer)[0], 2.5F);  // the input's storage is not written
  EXPECT_EQ(fp_to_fxp(tensor<double>(dims({1}), K::Float64, {1})).error().message(),
            "PrimitiveOperator::FpToFxp must have f32 input");

  // E4M3 codes; an output of another type is refused rather than filled with codes it would
  // misread.
  const TensorLike weights = tensor<float>(dims({4}), K::Float32, {1, 448, 1000, nan});
  // 1 is 0x38, and 448 is the largest finite value, 0x7E. The 1000 saturates to that same code
  // instead of becoming the NaN code 0x7F.
  EXPECT_EQ(values_of<uint8_t>(fp32_to_fp8e4(weights, TensorLike(dims({4}), K::Float8e4m3)).value()),
            (std::vector<uint8_t>{0x38, 0x7E, 0x7E, 0x7F}));
  EXPECT_EQ(error_of(fp32_to_fp8e4(weights, TensorLike(dims({4}), K::Float32))),
            "Fp32ToFp8e4 needs a Float8e4m3 output, not Float32");
  // The output holds four elements like the input, but its extra axis is still refused: the sizes
  // must agree in rank, not just in their product.
  EXPECT_EQ(error_of(fp32_to_fp8e4(weights, TensorLike(dims({1, 4}), K::Float8e4m3))),
            "invalid new sizes: self.ndim() (2) != sizes.len() (1)");

  const TensorLike base = tensor<float>(dims({2, 3}), K::Float32, {0, 2, 3, 4, 5, 6});
  // The three exponents are broadcast over both rows. The first column is raised to 0, which gives
  // 1 even for a base of 0; the second is squared, and the third yields square roots.
  EXPECT_EQ(values_of<float>(calculate_pow(base, tensor<float>(dims({3}), K::Float32, {0, 2, 0.5F}),
                                           TensorLike(dims({2, 3}), K::Float32))
                                 .value()),
            (std::vector<float>{1, 4, std::sqrt(3.0F), 1, 25, std::sqrt(6.0F)}));
  // Shapes are matched from the last axis, where 2 meets 3 and neither is 1, so nothing can be
  // broadcast.
  EXPECT_EQ(
      error_of(calculate_pow(base, tensor<float>(dims({2}), K::Float32, {1, 2}), TensorLike(dims({2, 3}), K::Float32))),
      "incompatible shapes: [2, 3], [2]");
}

TEST(PrimitiveSmallArms, PadAndSliceStart) {
  const TensorLike m = tensor<float>(dims({2, 3}), K::Float32, {1, 2, 3, 4, 5, 6});
  // Pads axis 1 with one element before and two after, so a row grows from 3 to 1 + 3 + 2 = 6. The
  // fill value is passed as the bits of the float, hence the cast.
  const npu_ir_aten::primitive::Pad pad{1, 1, 2, {npu_ir_common::PadCustom{std::bit_cast<uint32_t>(-1.0F)}}};
  EXPECT_EQ(values_of<float>(calculate_pad(pad, m, TensorLike(dims({2, 6}), K::Float32)).value()),
            (std::vector<float>{-1, 1, 2, 3, -1, -1, -1, 4, 5, 6, -1, -1}));
  // A strided input is made dense first.
  const TensorLike transposed = tensor<float>(strided({{3, 1}, {2, 3}}), K::Float32, {1, 2, 3, 4, 5, 6});
  // Adds one row of zeros at the end of axis 0. The strided input reads as rows 1, 4 and 2, 5 and
  // 3, 6, which is the order the padded output must show.
  const npu_ir_aten::primitive::Pad after{0, 0, 1, {npu_ir_common::PadZero{}}};
  EXPECT_EQ(values_of<float>(calculate_pad(after, transposed, TensorLike(dims({4, 2}), K::Float32)).value()),
            (std::vector<float>{1, 4, 2, 5, 3, 6, 0, 0}));
  // A buffer-strided input is not made dense: the padding refuses it.
  npu_ir_common::BufferShape rows;
  rows.in_slice_shape.inner = {{npu_ir_common::NoneTag{}, 2}};
  rows.tail_shape.inner = {{npu_ir_common::NoneTag{}, 4}};
  const TensorLike buffer_strided = tensor<float>(npu_ir_common::BufferStridedShape::from_buffer_shape(rows).value(),
                                                  K::Float32, std::vector<float>(8));
  // The output [3, 4] is what padding two rows by one would give, so the refusal is due to the
  // input's layout and not to a size mismatch.
  EXPECT_EQ(error_of(calculate_pad(after, buffer_strided, TensorLike(dims({3, 4}), K::Float32))),
            "Padding to (Buffer)StridedShape may occur invalid buffer manipulation.");
  // Axis 256 of 257 has no one-byte axis number: refused, rather than padding axis 0.
  std::vector<uint64_t> wide(257, 1);
  // Axis 0 has size 2 and the other 256 axes size 1. Reduced to one byte, axis number 256 would
  // become 0 and address this axis.
  wide[0] = 2;
  const TensorLike many_axes = tensor<float>(dims(wide), K::Float32, {1, 2});
  const npu_ir_aten::primitive::Pad last{256, 0, 1, {npu_ir_common::PadZero{}}};
  EXPECT_EQ(error_of(calculate_pad(last, many_axes, TensorLike(dims(wide), K::Float32))),
            "cannot pad axis 256: an axis number is one byte");

  // Where a Slice starts along an axis of 5.
  const struct {
    // On an axis of 5, -1 becomes 4 and -9 is clamped to 0. Slices that select nothing, such as 7
    // onwards or 3 up to 2, are expected to start at 0, not at their clamped start. An end of -1
    // means 4, so a start of 2 stays 2.
    std::optional<int64_t> start, end;
    uint64_t offset;
  } starts[] = {{-1, {}, 4}, {7, {}, 0}, {-9, {}, 0}, {3, 2, 0}, {{}, {}, 0}, {2, -1, 2}};
  for (const auto& c : starts) {
    // In the failure message, 99 stands for a bound that was not given; none of the rows uses it
    // as a value.
    EXPECT_EQ(slice_start(npu_ir_aten::primitive::Slice{0, c.start, c.end}, 5), c.offset)
        << c.start.value_or(99) << " " << c.end.value_or(99);
  }
}

TEST(PrimitiveUnary, RealValuesIntoTheOutputType) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TensorLikeMap map = map_of({
      tensor<float>(dims({4}), K::Float32, {nan, -nan, INFINITY, -INFINITY}),
      TensorLike(dims({4}), K::Float32),
      tensor<int32_t>(dims({1}), K::RawInt32, {4}),
      TensorLike(dims({1}), K::Float32),
      TensorLike(dims({2, 2}), K::Float32),
  });
  // A NaN does not come out of Sigmoid as a NaN: the result is 1 with the sign of the input. The
  // infinities give the limits 1 and 0.
  EXPECT_EQ(values_of<float>(calculate_unary_op(PrimitiveOperatorKind::Sigmoid, k0, k1, map).value()),
            (std::vector<float>{1, -1, 1, 0}));
  // The integer 4 is converted to a real number first, so the output holds 2.0 and not a
  // reinterpreted bit pattern.
  EXPECT_EQ(values_of<float>(calculate_unary_op(PrimitiveOperatorKind::Sqrt, k2, k3, map).value()),
            (std::vector<float>{2}));
  // Both indices are missing from the map. The message names 9, so the input is looked up before
  // the output.
  EXPECT_EQ(error_of(calculate_unary_op(PrimitiveOperatorKind::Exp, TensorIndex{9}, TensorIndex{8}, map)),
            "no tensor exists for 9");
  EXPECT_EQ(error_of(calculate_unary_op(PrimitiveOperatorKind::Exp, k0, TensorIndex{8}, map)),
            "no tensor exists for 8");
  // One input element meets an output of shape [2, 2]. It is refused for its rank and not repeated
  // over the four positions.
  EXPECT_EQ(error_of(calculate_unary_op(PrimitiveOperatorKind::Exp, k2, TensorIndex{4}, map)),
            "invalid new sizes: self.ndim() (2) != sizes.len() (1)");
  // exp(0 - x) in the input's own type.
  EXPECT_EQ(values_of<float>(calculate_neg_exp(tensor<float>(dims({2}), K::Float32, {0, 1})).value()),
            (std::vector<float>{1, static_cast<float>(std::exp(-1.0))}));
}

}  // namespace
}  // namespace npu_executor_common

namespace npu_executor_common {
namespace {

// Builds a buffer shape from partitioning and tail sizes alone, all with untagged axes. The other
// axis groups stay empty, so the partitions are the outermost axes.
npu_ir_common::Shape buffer_shape(std::vector<uint64_t> partitions, std::vector<uint64_t> tail) {
  npu_ir_common::BufferShape shape;
  for (const uint64_t size : partitions) shape.partitioning_shape.inner.push_back({npu_ir_common::NoneTag{}, size});
  for (const uint64_t size : tail) shape.tail_shape.inner.push_back({npu_ir_common::NoneTag{}, size});
  return shape;
}

TEST(LastAxisMask, WritesTheRegionsIntoItsOwnStorage) {
  using npu_ir_common::PadAxisInfo;
  const TensorLike original = testing::tensor<float>(buffer_shape({2}, {4}), K::Float32, {0, 1, 2, 3, 4, 5, 6, 7});
  npu_ir_common::PadInfo pad{npu_ir_common::PadCustom{std::bit_cast<uint32_t>(-1.0F)}, {}};
  // No regions: the tensor as it was, its storage still shared.
  const TensorLike untouched = calculate_low_level_last_mask(original, pad).value();
  EXPECT_EQ(untouched.buffer.as_slice().data(), original.buffer.as_slice().data());

  // The first region covers positions 1 and 2 of partition 1 alone, the second covers position 3
  // of partitions 0 and 1. With four positions per partition these are slots 5 and 6, and slots 3
  // and 7.
  pad.pad_axis_infos = {PadAxisInfo{1, 2, {{1, 2}}}, PadAxisInfo{3, 1, {{0, 2}}}};
  const TensorLike masked = calculate_low_level_last_mask(original, pad).value();
  EXPECT_EQ(testing::values_of<float>(masked.buffer), (std::vector<float>{0, 1, 2, -1, 4, -1, -1, -1}));
  // The untouched result above shares the original's storage. Once there is something to write,
  // the mask must work on its own copy, or the original would show the -1 values too.
  EXPECT_EQ(testing::values_of<float>(original.buffer), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));

  // The executor's dispatch masks a copy of the operator's input.
  const TensorLikeMap map = testing::map_of({original, TensorLike(buffer_shape({2}, {4}), K::Float32)});
  const npu_ir::OperatorOption option(npu_ir::op::LowLevelLastMask{k0, k1, pad});
  // Running the operator through the dispatch gives the same result as the direct call, with the
  // output tensor k1 supplying the declared shape.
  EXPECT_EQ(testing::values_of<float>(calculate_inner(option, map).value()),
            (std::vector<float>{0, 1, 2, -1, 4, -1, -1, -1}));

  // The same eight values with the tail split into two axes. The mask's positions refer to a
  // single tail axis, so this shape is refused.
  const TensorLike two_tails = testing::tensor<float>(buffer_shape({2}, {2, 2}), K::Float32, {0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(calculate_low_level_last_mask(two_tails, pad).error().message(),
            "LowLevelLastMask: exactly one tail axis should exist");
}

// Partitioning sizes from a model whose power-of-two padded volume passes 64 bits are refused
// before anything is written.
TEST(LastAxisMask, AFusedPartitioningPastSixtyFourBitsIsAnError) {
  const npu_ir_common::PadInfo pad{npu_ir_common::PadCustom{std::bit_cast<uint32_t>(-1.0F)},
                                   {npu_ir_common::PadAxisInfo{1, 2, {{0, 1}}}}};
  // Two partitions of this size multiply to exactly 2^64, one more than 64 bits can hold, although
  // both are powers of two already.
  const uint64_t two_to_32 = uint64_t{1} << 32;
  // Sizes are rounded up to a power of two before they are multiplied. 2^63 + 1 rounds to 2^64 by
  // itself. With 3 and 2^62 + 1, the rounded sizes 4 and 2^63 give 2^65, even though the plain
  // product would still fit.
  for (const auto& [partitions, listed] : std::vector<std::pair<std::vector<uint64_t>, std::string>>{
           {{(uint64_t{1} << 63) + 1}, "None=9223372036854775809"},
           {{two_to_32, two_to_32}, "None=4294967296, None=4294967296"},
           {{3, (uint64_t{1} << 62) + 1}, "None=3, None=4611686018427387905"},
       }) {
    // The tensor holds four floats while its shape claims far more, so the call has to fail on the
    // sizes before it touches the storage.
    const TensorLike tensor = testing::tensor<float>(buffer_shape(partitions, {4}), K::Float32, {0, 1, 2, 3});
    EXPECT_EQ(calculate_low_level_last_mask(tensor, pad).error().message(),
              fmt::format("the power-of-two padded volume of [{}] exceeds 64 bits", listed));
    // The values are compared after the refusal to show that no part of a region had been written.
    EXPECT_EQ(testing::values_of<float>(tensor.buffer), (std::vector<float>{0, 1, 2, 3}));
  }
}

// The cluster axes step by the power-of-two padded sizes of the axes within them in the buffer:
// the regions are written where the tensor's views keep the elements.
TEST(LastAxisMask, WritesWhereTheViewsKeepTheElements) {
  // With 2 the padded sizes equal the plain ones. With 3 the "y" axis is padded to 4, so the
  // buffer has gaps and steps computed from the plain sizes would write to the wrong place.
  for (const uint64_t inner : {2, 3}) {
    npu_ir_common::BufferShape shape;
    shape.cluster_shape.inner = {{label_tag("x"), 2}, {label_tag("y"), inner}};
    shape.partitioning_shape.inner = {{label_tag("p"), 2}};
    shape.tail_shape.inner = {{label_tag("w"), 4}};
    TensorLike tensor(shape, K::Float32);
    std::vector<float> values(2 * inner * 2 * 4);
    // Counting from 1 keeps every element different from zero padding and from the mask value -1,
    // so a misplaced write shows up.
    std::iota(values.begin(), values.end(), 1.0F);
    // Stores the values by logical position through the tensor's own view, so the test makes no
    // assumption about where the buffer keeps them.
    ASSERT_TRUE(tensor.write_array(array<float>({2, inner, 2, 4}, values).view()));
    // Positions 1 and 2 of "w" wherever "x" is 1.
    const npu_ir_common::PadInfo pad{npu_ir_common::PadCustom{std::bit_cast<uint32_t>(-1.0F)},
                                     {npu_ir_common::PadAxisInfo{1, 2, {{1, 2}}}}};
    const TensorLike masked = calculate_low_level_last_mask(tensor, pad).value();
    std::vector<float> expected = values;
    for (uint64_t i = 0; i < expected.size(); ++i) {
      // The list is in row-major order of x, y, p and w. A step in x spans inner * 2 * 4 elements,
      // so for an inner size of 3 the masked half is 24 to 47. The remainder by 4 is the position
      // along "w", of which 1 and 2 are masked.
      if (i / (8 * inner) == 1 && i % 4 >= 1 && i % 4 < 3) expected[i] = -1.0F;
    }
    // Reads the masked tensor back in logical order, so the comparison fails if the mask and the
    // views disagree about where an element lies.
    EXPECT_EQ(elements_of(npu_ir_common::read_array<float>(masked).value()), expected) << inner;
  }
}

}  // namespace
}  // namespace npu_executor_common
