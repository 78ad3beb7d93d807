// The binary drivers on tensors: broadcasting to the output's shape, strided outputs, the
// refusals and view errors, quantized division, negation through the zero point, Int32 sums
// of operands at different scales, and the primitive operators' routing over a tensor map.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kernel_tensors.h"
#include "npu-executor-common/elementwise/binary_drivers.h"
#include "npu-executor-common/primitive/primitive_op.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::QuantizationParameter;
using npu_ir_common::Shape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using testing::dims;
using testing::strided;
using testing::tensor;
using testing::values_of;
using K = npu_ir_common::ElementKind;

// Makes a type whose parameters are count copies of one range, with no axes. One copy is a plain
// per-tensor type; two copies break the rule of a single parameter, which the refusal cases rely
// on.
ElementType quantized(K kind, double min, double max, size_t count = 1) {
  return ElementType(kind, QuantizationInfo{std::vector<QuantizationParameter>(count, {min, max}), {}});
}

// Runs the driver and reads its output buffer as T, which must be the scalar the output type is
// stored in. It is for calls expected to succeed, since value() is taken without a test;
// binary_failure below is for the others.
template <class T>
std::vector<T> binary_computed(BinaryOp op, const TensorLike& lhs, const TensorLike& rhs, const TensorLike& out) {
  return values_of<T>(calculate_binary(op, lhs, rhs, out).value());
}

// Success is reported as "ok", so one table can mix accepted and refused calls and compare plain
// strings.
std::string binary_failure(BinaryOp op, const TensorLike& lhs, const TensorLike& rhs, const TensorLike& out) {
  const auto result = calculate_binary(op, lhs, rhs, out);
  return result ? "ok" : result.error().message();
}

TEST(BinaryDrivers, OperandsBroadcastToTheOutputShape) {
  const TensorLike column = tensor<float>(dims({2, 1}), K::Float32, {10, 20});
  const TensorLike row = tensor<float>(dims({1, 3}), K::Float32, {1, 2, 3});
  // Both operands are repeated here: the column along the second axis and the row along the first,
  // so element [1, 0] is 20 + 1 = 21.
  EXPECT_EQ(binary_computed<float>(BinaryOp::Add, column, row, TensorLike(dims({2, 3}), K::Float32)),
            (std::vector<float>{11, 12, 13, 21, 22, 23}));
  // The left operand stays the minuend when it is the repeated one.
  const TensorLike five = tensor<float>(dims({1}), K::Float32, {5});
  const TensorLike four = tensor<float>(dims({4}), K::Float32, {1, 2, 3, 4});
  // 5 - 1 = 4 comes first; exchanging the operands to put the repeated one on the right would give
  // -4.
  EXPECT_EQ(binary_computed<float>(BinaryOp::Sub, five, four, TensorLike(dims({4}), K::Float32)),
            (std::vector<float>{4, 3, 2, 1}));
  // The output is never broadcast: [4] into [1] is refused.
  EXPECT_EQ(binary_failure(BinaryOp::Add, four, four, TensorLike(dims({1}), K::Float32)),
            "the lhs of shape [4] cannot be broadcast to the output's shape [1]");
}

TEST(BinaryDrivers, StridedOutputWritesItsPositionsAndZerosTheGaps) {
  npu_ir_common::StridedShape shape;
  // Three elements, two slots apart. With the offset of 2 they land in slots 2, 4 and 6, so the
  // output buffer has 7 slots.
  shape.axes.push_back(npu_ir_common::StridedAxis{npu_ir_common::NoneTag{}, 3, 2});
  shape.offset = 2;
  const TensorLike lhs = tensor<int32_t>(dims({3}), K::RawInt32, {1, 2, 3});
  const TensorLike rhs = tensor<int32_t>(dims({1}), K::RawInt32, {100});
  // The offset and the gaps count as part of the buffer and read as 0: slots 0, 1, 3 and 5 here.
  EXPECT_EQ(binary_computed<int32_t>(BinaryOp::Add, lhs, rhs, TensorLike(shape, K::RawInt32)),
            (std::vector<int32_t>{0, 0, 101, 0, 102, 0, 103}));
}

TEST(BinaryDrivers, RefusalsAndViewErrors) {
  const TensorLike f32 = tensor<float>(dims({2}), K::Float32, {1, 2});
  const TensorLike i8 = tensor<int8_t>(dims({2}), K::RawInt8, {1, 2});
  const TensorLike q8 = tensor<int8_t>(dims({2}), quantized(K::Int8, -1, 1), {1, 2});
  const TensorLike flags = tensor<uint8_t>(dims({2}), K::Bool, {0, 1});
  // Parameters of a model that give no zero point.
  const TensorLike flat8 = tensor<int8_t>(dims({2}), quantized(K::Int8, 0.5, 0.5), {1, 2});
  // The range 1 to 2 does not contain zero. Its scale is 1 / (2^32 - 1), so the zero point would
  // be -2^31 - (2^32 - 1) = -6442450943, which no 32-bit integer can hold.
  const TensorLike positive32 = tensor<int32_t>(dims({2}), quantized(K::Int32, 1, 2), {1, 2});
  const TensorLike unit32 = tensor<int32_t>(dims({2}), quantized(K::Int32, -1, 1), {1, 2});
  // The operands are held by reference, so the tensors above have to outlive the table; the output
  // type is held by value because the rows build it in place.
  const struct {
    BinaryOp op;
    const TensorLike& lhs;
    const TensorLike& rhs;
    ElementType out;
    std::string expected;
  } cases[] = {
      {BinaryOp::Add, f32, i8, K::Float32, "not implemented: Add"},
      {BinaryOp::Mul, i8, i8, K::RawInt16, "not implemented: Mul"},
      {BinaryOp::Div, i8, i8, K::RawInt8, "not implemented: Div"},
      {BinaryOp::Max, f32, i8, K::Float32, "not implemented: Max - (Float32, RawInt8) -> Float32"},
      {BinaryOp::LessThanOrEqual, flags, flags, K::Bool, "not yet implemented"},
      {BinaryOp::Equal, q8, q8, K::Bool, "not yet implemented"},
      // The comparisons pick their driver by the left kind; the views test the others.
      {BinaryOp::Equal, i8, f32, K::Bool, "Invalid type reference of `i8` to tensor of type `Float32`"},
      {BinaryOp::Equal, i8, i8, K::Float32, "Invalid type reference of `bool` to tensor of type `Float32`"},
      {BinaryOp::Equal, i8, q8, K::Bool, "ok"},
      {BinaryOp::Add, q8, q8, quantized(K::Int8, -1, 1, 2),
       "per-tensor quantization(i8\n(axes: [], <(m:-1, M:1) x 2>)\n(s: 0.00784313725490196, o: 0) x 2) should have a "
       "single parameter"},
      {BinaryOp::Add, flat8, q8, quantized(K::Int8, -1, 1), "zero point is infinite when max == min != 0"},
      {BinaryOp::Mul, q8, q8, quantized(K::Int8, 0.5, 0.5), "zero point is infinite when max == min != 0"},
      {BinaryOp::Add, unit32, positive32, quantized(K::Int32, -1, 1),
       "zero point of (m:1, M:2) overflows for i32 type"},
  };
  // The output is a shape and a type without a buffer; the driver makes the buffer itself.
  for (const auto& c : cases) {
    EXPECT_EQ(binary_failure(c.op, c.lhs, c.rhs, TensorLike(dims({2}), c.out)), c.expected);
  }
  // An operand whose buffer is shorter than its shape.
  EXPECT_EQ(binary_failure(BinaryOp::Add, TensorLike(dims({2}), K::Float32), f32, TensorLike(dims({2}), K::Float32))
                .rfind("shape range(", 0),
            0U);
}

// Strided operands and outputs, dense or not, give what their contiguous copies give: the
// written elements and their errors are the same, whether the driver takes them as one run or
// walks their layouts.
TEST(BinaryDrivers, StridedTensorsComputeAsTheirContiguousCopies) {
  // Elements first, first + 0.5, ... over the slots the shape reaches, and `spare` more.
  const auto counting = [](Shape shape, float first, uint64_t spare = 0) {
    // volume() counts the slots up to the last one the shape reaches, with the offset and gaps
    // included: sizes [2, 3] at strides [4, 1] reach 4 + 2 + 1 = 7 slots for 6 elements. A buffer
    // of 6 would be too short for that shape.
    std::vector<float> values(shape.volume().value() + spare);
    for (size_t i = 0; i < values.size(); ++i) values[i] = first + 0.5F * static_cast<float>(i);
    return tensor<float>(std::move(shape), K::Float32, std::move(values));
  };
  // Written as pairs of size and stride: a step of 3 along the first axis and 1 along the second
  // is the row-major layout of [2, 3] without gaps.
  const Shape dense = strided({{2, 3}, {3, 1}});
  // Each row varies the layouts around the dense one, so that a failure, traced by its name,
  // points at the layout the driver took in the wrong way.
  const struct {
    const char* name;
    Shape lhs;
    Shape rhs;
    Shape out;
  } cases[] = {
      {"dense", dense, dense, dense},
      {"unit axes at any stride", strided({{2, 3}, {1, 9}, {3, 1}}), strided({{2, 3}, {1, 0}, {3, 1}}),
       strided({{2, 3}, {1, 1}, {3, 1}})},
      {"offset operand", strided({{2, 3}, {3, 1}}, 1), dense, dense},
      {"transposed operand", dense, strided({{2, 1}, {3, 2}}), dense},
      {"repeated operand", strided({{2, 0}, {3, 1}}), dense, dense},
      {"broadcast operand", dense, strided({{1, 3}, {3, 1}}), dense},
      {"operand of lower rank", strided({{3, 1}}), dense, dense},
      {"gapped operand", strided({{2, 4}, {3, 1}}), dense, dense},
      {"gapped output", dense, dense, strided({{2, 4}, {3, 1}})},
      {"offset output", dense, dense, strided({{2, 3}, {3, 1}}, 2)},
      {"single element", strided({{1, 1}}), strided({{1, 1}}), strided({{1, 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TensorLike lhs = counting(c.lhs, 1);
    // The two spare elements make the right buffer longer than its shape needs. That must not be
    // refused, and the extra values must not enter the result.
    const TensorLike rhs = counting(c.rhs, 100, 2);
    const TensorLike out(c.out, K::Float32);
    // The driver returns only a buffer. Putting it into a copy of the output record gives it the
    // shape that to_contiguous needs to pick out the written elements.
    TensorLike result = out;
    result.buffer = calculate_binary(BinaryOp::Sub, lhs, rhs, out).value();
    // The buffer covers the whole reach of the output: the one with offset 2 takes 2 + 6 = 8
    // floats, 32 bytes, for 6 elements.
    EXPECT_EQ(result.buffer.len(), out.size_in_bytes().value());
    const TensorLike expected(dims(c.out.to_sizes()), K::Float32);
    // The expected side runs the same operation on operands packed without gaps, into a plain
    // row-major output. An operand of other sizes keeps them when packed, so the broadcast still
    // happens there.
    EXPECT_EQ(
        values_of<float>(result.to_contiguous().value().buffer),
        binary_computed<float>(BinaryOp::Sub, lhs.to_contiguous().value(), rhs.to_contiguous().value(), expected));
  }

  const TensorLike counted = counting(dense, 1);
  const TensorLike out(dense, K::Float32);
  // Operands of the output's element count but other sizes are not broadcast.
  const TensorLike other_sizes = counting(strided({{3, 2}, {2, 1}}), 1);
  // Both shapes have 6 elements, so a check of the count alone would let this pair through as one
  // run.
  EXPECT_EQ(binary_failure(BinaryOp::Add, other_sizes, counted, out),
            "the lhs of shape [3, 2] cannot be broadcast to the output's shape [2, 3]");
  // The refusals of dense tensors are those of their contiguous copies.
  const ElementType int8 = quantized(K::Int8, -1, 1);
  // Five values for a shape of six elements: treating dense tensors as one run must not skip the
  // check of the buffer's length.
  const TensorLike short_buffer = tensor<float>(dense, K::Float32, {1, 2, 3, 4, 5});
  const TensorLike bytes = tensor<int8_t>(dense, K::RawInt8, {1, 2, 3, 4, 5, 6});
  const TensorLike q8 = tensor<int8_t>(dense, int8, {1, 2, 3, 4, 5, 6});
  const struct {
    BinaryOp op;
    const TensorLike& lhs;
    const TensorLike& rhs;
    TensorLike out;
  } refusals[] = {
      {BinaryOp::Add, short_buffer, counted, out},
      {BinaryOp::Equal, counted, bytes, TensorLike(dense, K::Bool)},
      {BinaryOp::Equal, counted, counted, out},
      {BinaryOp::Max, q8, q8, TensorLike(dense, quantized(K::Int8, -1, 1, 2))},
  };
  for (const auto& r : refusals) {
    const std::string message = binary_failure(r.op, r.lhs, r.rhs, r.out);
    // Without this line, two calls that both succeed would compare equal as "ok" and the row would
    // prove nothing.
    EXPECT_NE(message, "ok");
    // Comparing with the packed call ties the message to the driver's general behaviour without
    // fixing its wording here.
    EXPECT_EQ(message, binary_failure(r.op, r.lhs.to_contiguous().value(), r.rhs.to_contiguous().value(),
                                      r.out.to_contiguous().value()));
  }
}

TEST(BinaryDrivers, PackedFourBitOperandsAreDecodedFirst) {
  // Low nibble first: {-8, 7} and {7, -8}.
  const TensorLike lhs = tensor<uint8_t>(dims({2}), K::RawInt4, {0x78});
  const TensorLike rhs = tensor<uint8_t>(dims({2}), K::RawInt4, {0x87});
  // One packed byte holds both elements, while the results take a byte each: -8 - 7 = -15 and 7 -
  // (-8) = 15, the full reach of RawInt5.
  EXPECT_EQ(binary_computed<int8_t>(BinaryOp::Sub, lhs, rhs, TensorLike(dims({2}), K::RawInt5)),
            (std::vector<int8_t>{-15, 15}));
  EXPECT_EQ(binary_computed<int32_t>(BinaryOp::Mul, lhs, rhs, TensorLike(dims({2}), K::RawInt32)),
            (std::vector<int32_t>{-56, -56}));
}

TEST(BinaryDrivers, BitOperationsCombineTheStoredWordsOfOneWidth) {
  const TensorLike minus_one = tensor<float>(dims({1}), K::Float32, {-1.0F});
  const TensorLike mask = tensor<int32_t>(dims({1}), K::RawInt32, {0x7FFFFFFF});
  // -1.0F is 0xBF800000; clearing the top bit leaves 0x3F800000, the bits of 1.0F. The result is
  // read as words because the output is declared RawInt32.
  EXPECT_EQ(binary_computed<uint32_t>(BinaryOp::BitAnd, minus_one, mask, TensorLike(dims({1}), K::RawInt32)),
            std::vector<uint32_t>{0x3F800000});
  const TensorLike i16 = tensor<int16_t>(dims({1}), K::RawInt16, {1});
  EXPECT_EQ(binary_failure(BinaryOp::BitOr, mask, i16, TensorLike(dims({1}), K::RawInt32)),
            "not implemented: BitOr - (ThirtyTwoBits, ThirtyTwoBits) -> ThirtyTwoBits");
  const TensorLike packed = tensor<uint8_t>(dims({2}), K::RawInt4, {0x12});
  // Two four-bit elements share a byte, and the bit operations refuse this class even though all
  // three kinds agree.
  EXPECT_EQ(binary_failure(BinaryOp::BitAnd, packed, packed, TensorLike(dims({2}), K::RawInt4)),
            "not implemented: BitAnd - (FourBits, FourBits) -> FourBits");
  // RawInt5 and RawInt9 have no width class.
  for (const K kind : {K::RawInt5, K::RawInt9}) {
    const TensorLike unclassed = tensor<uint16_t>(dims({1}), kind, {1});
    EXPECT_EQ(binary_failure(BinaryOp::BitOr, unclassed, unclassed, TensorLike(dims({1}), kind)),
              "internal error: entered unreachable code");
  }
}

// The quantized product reads the zero points and scales only where it computes an element:
// an output without elements is made whatever the parameters, and the views are checked before
// them. The quantized sums build their parameters first.
TEST(BinaryDrivers, QuantizedProductReadsParametersAtItsElements) {
  // The range -128 to 127 has 255 steps of 1, so the scale is 1 and the zero point 0, and a stored
  // code equals its value.
  const ElementType good = quantized(K::Int8, -128, 127);
  const ElementType flat = quantized(K::Int8, 0.5, 0.5);   // min == max != 0: no zero point
  const ElementType off_zero = quantized(K::Int32, 1, 2);  // an Int32 range without zero
  // All elements hold the code 3. With n = 0 the tensor has an empty buffer that still fits its
  // shape, so the view accepts it.
  const auto operand = [](ElementType type, size_t n) {
    return tensor<int8_t>(dims({n}), std::move(type), std::vector<int8_t>(n, 3));
  };
  const std::string flat_text = "zero point is infinite when max == min != 0";
  // Here the tensors are held by value, since the rows build them as temporaries that references
  // would not keep alive.
  const struct {
    BinaryOp op;
    TensorLike lhs;
    TensorLike rhs;
    TensorLike out;
    std::string expected;
  } cases[] = {
      {BinaryOp::Mul, operand(flat, 0), operand(good, 0), TensorLike(dims({0}), good), "ok"},
      {BinaryOp::Mul, operand(good, 0), operand(good, 0), TensorLike(dims({0}), flat), "ok"},
      {BinaryOp::Mul, operand(good, 0), operand(good, 0), TensorLike(dims({0}), off_zero), "ok"},
      {BinaryOp::Mul, operand(good, 2), operand(good, 1), TensorLike(dims({0, 2}), flat), "ok"},
      {BinaryOp::Mul, operand(good, 2), operand(flat, 2), TensorLike(dims({2}), good), flat_text},
      {BinaryOp::Mul, operand(good, 2), operand(flat, 1), TensorLike(dims({2}), good), flat_text},
      {BinaryOp::Mul, operand(good, 2), operand(good, 2), TensorLike(dims({2}), off_zero),
       "zero point of (m:1, M:2) overflows for i32 type"},
      // An operand shorter than its shape is refused by its view first.
      {BinaryOp::Mul, TensorLike(dims({2}), good), operand(good, 2), TensorLike(dims({2}), flat),
       "shape range(2) exceeds the buffer(0):\nShapeWithStride { shape: [2], stride: [1] }"},
      {BinaryOp::Mul, operand(good, 2), operand(good, 3), TensorLike(dims({2}), flat),
       "the rhs of shape [3] cannot be broadcast to the output's shape [2]"},
      {BinaryOp::Add, operand(flat, 0), operand(good, 0), TensorLike(dims({0}), good), flat_text},
      {BinaryOp::Add, TensorLike(dims({2}), good), operand(good, 2), TensorLike(dims({2}), flat), flat_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto result = calculate_binary(c.op, c.lhs, c.rhs, c.out);
    // Two pairs of rows show the difference in order. An output without elements and a type
    // without a zero point is fine for Mul but an error for Add, and an operand without a buffer
    // is reported first by Mul, while Add reports the parameters.
    EXPECT_EQ(result ? "ok" : result.error().message(), c.expected);
    // Holds for the accepted rows because their outputs have a size of 0, also the [0, 2] one,
    // whose operands do have elements.
    if (result) EXPECT_EQ(result->len(), 0U);
  }
}

TEST(BinaryDrivers, QuantizedDivisionAtScaleOne) {
  const ElementType int8 = quantized(K::Int8, -128, 127);
  const TensorLike lhs = tensor<int8_t>(dims({5}), int8, {6, 100, -128, 5, 0});
  const TensorLike rhs = tensor<int8_t>(dims({5}), int8, {3, 7, -1, 0, 0});
  // 100 / 7 = 14.3 rounds to 14 and -128 / -1 = 128 is clamped to 127. A zero divisor is not an
  // error: 5 / 0 gives the upper limit 127, and 0 / 0 gives the lower limit -128.
  EXPECT_EQ(binary_computed<int8_t>(BinaryOp::Div, lhs, rhs, TensorLike(dims({5}), int8)),
            (std::vector<int8_t>{2, 14, 127, 127, -128}));
  // The quotients follow the output's shape; an operand that does not fit it is an error.
  const TensorLike divisor = tensor<int8_t>(dims({1}), int8, {2});
  // 5 / 2 = 2.5 is stored as 3, so a half is not rounded to the even neighbour here, unlike in the
  // bf16 division.
  EXPECT_EQ(binary_computed<int8_t>(BinaryOp::Div, lhs, divisor, TensorLike(dims({5}), int8)),
            (std::vector<int8_t>{3, 50, -64, 3, 0}));
  EXPECT_EQ(binary_failure(BinaryOp::Div, lhs, divisor, TensorLike(dims({2}), int8)),
            "the lhs of shape [5] cannot be broadcast to the output's shape [2]");
}

TEST(BinaryDrivers, Bfloat16DivisionRoundsToNearestEven) {
  const TensorLike lhs = tensor<uint16_t>(dims({3}), K::Bfloat16, {0x3F80, 0x4000, 0xBF80});
  const TensorLike rhs = tensor<uint16_t>(dims({3}), K::Bfloat16, {0x4040, 0x4040, 0x0000});
  // 1 / 3 is 0x3EAAAAAB in f32; its low half, 0xAAAB, is more than half a bf16 step, so the word
  // goes up to 0x3EAB. 2 / 3 goes up in the same way to 0x3F2B, and -1 / 0 is negative infinity.
  EXPECT_EQ(binary_computed<uint16_t>(BinaryOp::Div, lhs, rhs, TensorLike(dims({3}), K::Bfloat16)),
            (std::vector<uint16_t>{0x3EAB, 0x3F2B, 0xFF80}));
}

TEST(BinaryDrivers, NegationSubtractsFromTheZeroPoint) {
  // Zero point 3, scale 0.5: a stored 10 is 3.5, its negation -3.5 is stored as -4.
  const ElementType int8 = quantized(K::Int8, -65.5, 62);
  // With the same type on both sides the stored result is twice the zero point less the code: 6 -
  // 10 = -4, and 6 - 3 = 3, so the code of the value 0 maps to itself.
  EXPECT_EQ(
      values_of<int8_t>(calculate_neg(tensor<int8_t>(dims({2}), int8, {10, 3}), TensorLike(dims({2}), int8)).value()),
      (std::vector<int8_t>{-4, 3}));
  // A RawInt8 is negated as a plain integer and wraps: 128 does not fit, so -128 stays -128.
  EXPECT_EQ(
      values_of<int8_t>(
          calculate_neg(tensor<int8_t>(dims({2}), K::RawInt8, {-128, 1}), TensorLike(dims({2}), K::RawInt8)).value()),
      (std::vector<int8_t>{-128, -1}));
}

TEST(BinaryDrivers, QuantizedInt32SumsReadTheRightOperandAtItsOwnScale) {
  const ElementType unit = quantized(K::Int32, -2147483648.0, 2147483647.0);     // scale 1, zero point 0
  const ElementType doubled = quantized(K::Int32, -4294967296.0, 4294967294.0);  // scale 2, zero point 0
  const TensorLike lhs = tensor<int32_t>(dims({2}), unit, {1, 2147483647});
  const TensorLike rhs = tensor<int32_t>(dims({2}), doubled, {5, 1});
  // The right code 5 stands for 10, so the sum is 1 + 10 = 11. Adding the codes as they are would
  // give 6. The second sum, 2147483647 + 2, is clamped at the upper limit and does not wrap.
  EXPECT_EQ(binary_computed<int32_t>(BinaryOp::Add, lhs, rhs, TensorLike(dims({2}), unit)),
            (std::vector<int32_t>{11, 2147483647}));
  // 1 - 10 = -9 and 2147483647 - 2 = 2147483645: the right operand is rescaled before it is
  // subtracted.
  EXPECT_EQ(binary_computed<int32_t>(BinaryOp::Sub, lhs, rhs, TensorLike(dims({2}), unit)),
            (std::vector<int32_t>{-9, 2147483645}));
  // The output may be narrower than the operands; its own range then sets the clamp, here 127.
  EXPECT_EQ(binary_computed<int8_t>(BinaryOp::Add, lhs, rhs, TensorLike(dims({2}), quantized(K::Int8, -128, 127))),
            (std::vector<int8_t>{11, 127}));
}

// The Int32 sums view their operands, left then right, before they read any parameter: of
// two faults, an operand's view error comes first.
TEST(BinaryDrivers, QuantizedInt32SumsViewTheirOperandsFirst) {
  const ElementType unit = quantized(K::Int32, -2147483648.0, 2147483647.0);
  const ElementType doubled = quantized(K::Int32, -4294967296.0, 4294967294.0);
  const ElementType twice = quantized(K::Int32, -1, 1, 2);  // per tensor, two parameters
  const TensorLike empty_pair(dims({2}), unit);             // no buffer
  const TensorLike empty_single(dims({1}), doubled);
  const TensorLike pair = tensor<int32_t>(dims({2}), unit, {1, 2});
  const TensorLike empty_twice(dims({1}), twice);
  // The expected texts come from the views themselves, so the test fixes which of two faults is
  // reported and not how a view words it.
  const std::string lhs_short = empty_pair.view<int32_t>().error().message();
  const std::string rhs_short = empty_single.view<int32_t>().error().message();
  const std::string rhs_twice_short = empty_twice.view<int32_t>().error().message();
  // The rows pair an operand that has no buffer with a second fault in a scale or a parameter, or
  // in the other operand.
  const struct {
    const TensorLike& lhs;
    const TensorLike& rhs;
    ElementType out;
    const std::string& expected;
  } cases[] = {
      {empty_pair, empty_single, unit, lhs_short},  // the right operand at another scale
      {empty_pair, pair, twice, lhs_short},         // an output without a single parameter
      {pair, empty_twice, unit, rhs_twice_short},   // a right operand without one
      {pair, empty_single, quantized(K::Int8, -1, 1, 2), rhs_short},
  };
  for (const BinaryOp op : {BinaryOp::Add, BinaryOp::Sub}) {
    for (const auto& c : cases) {
      // The output takes the left operand's shape, so a mismatch of shapes cannot become a further
      // fault and hide the order being tested.
      EXPECT_EQ(binary_failure(op, c.lhs, c.rhs, TensorLike(c.lhs.shape, c.out)), c.expected);
    }
  }
}

TEST(BinaryDrivers, QuantizedInt32SumsWrapTheOutputZeroPointBeforeTheClamp) {
  // The rescale by 1 - 2^-30 (multiplier 2^31 - 2, shift 0) keeps sums near the i32 limits
  // there; the output zero point then wraps them round before the clamp to the output's range.
  const double scale = 1.0 / (1.0 - 0x1p-30);
  const ElementType unit = quantized(K::Int32, -2147483648.0, 2147483647.0);                  // scale 1, zero point 0
  // Dividing the limits by the scale gives -2147483548 and 2147483747, which is the i32 range
  // moved by 100, hence the zero point. The operands' scale over this one is 1 - 2^-30.
  const ElementType wide = quantized(K::Int32, -2147483548.0 * scale, 2147483747.0 * scale);  // zero point -100
  const ElementType narrow = ElementType::int8_with_zero_point_and_scale(127, scale).value();
  // The two limits of i32 and a small value. The rescale takes 2147483647 * 2^-30, about 2, off
  // the first and brings the second 2 closer to zero, while 5 stays 5.
  const TensorLike lhs = tensor<int32_t>(dims({3}), unit, {2147483647, -2147483647 - 1, 5});
  // With zeros on the right, Add and Sub both pass the left code on, so the results show the
  // rescale, the zero point and the clamp alone.
  const TensorLike rhs = tensor<int32_t>(dims({3}), unit, {0, 0, 0});
  // 2147483645 + 127 and -2147483646 + 127, then 5 + 127, each clamped.
  EXPECT_EQ(binary_computed<int8_t>(BinaryOp::Add, lhs, rhs, TensorLike(dims({3}), narrow)),
            (std::vector<int8_t>{-128, -128, 127}));
  // 2147483645 - 100, -2147483646 - 100 (wrapping), 5 - 100.
  EXPECT_EQ(binary_computed<int32_t>(BinaryOp::Sub, lhs, rhs, TensorLike(dims({3}), wide)),
            (std::vector<int32_t>{2147483545, 2147483550, -95}));
}

// A decision made once from the records' shapes and element types: where it is made, its run
// gives the driver's bytes; it is not made where the driver broadcasts, walks strides, decodes
// or rescales its operands, or refuses a view; and a buffer too short for it leaves the call to
// the driver.
TEST(BinaryDrivers, ADenseDecisionGivesTheDriversBytesAndLeavesTheRestToIt) {
  // Dense row-major shapes, which a model's records have.
  const Shape line = strided({{4, 1}});
  const Shape pair = strided({{2, 1}});
  const Shape square_shape = strided({{2, 2}, {2, 1}});
  const TensorLike four = tensor<float>(line, K::Float32, {1, 2, 3, 4});
  const TensorLike halves = tensor<float>(line, K::Float32, {0.5F, 0.5F, 3, -4});
  // The same rank as line but one element, so the driver has to repeat it.
  const TensorLike one = tensor<float>(strided({{1, 1}}), K::Float32, {5});
  // The strides are exchanged: the buffer has no gaps and the same length as the square one, but
  // its elements do not lie in row-major order, so it cannot be taken as one run.
  const TensorLike transposed = tensor<float>(strided({{2, 1}, {2, 2}}), K::Float32, {1, 2, 3, 4});
  const TensorLike square = tensor<float>(square_shape, K::Float32, {1, 2, 3, 4});
  const TensorLike masks = tensor<int32_t>(line, K::RawInt32, {0x7FFFFFFF, 0, -1, 1});
  const TensorLike nibbles = tensor<uint8_t>(pair, K::RawInt4, {0x78});
  const ElementType q8 = quantized(K::Int8, -1, 1);
  const TensorLike small = tensor<int8_t>(line, q8, {1, -2, 100, -128});
  const ElementType unit = quantized(K::Int32, -2147483648.0, 2147483647.0);
  const TensorLike sums = tensor<int32_t>(pair, unit, {1, 2});
  const TensorLike bytes = tensor<int8_t>(line, K::RawInt8, {1, 2, 3, 4});
  const TensorLike flat = tensor<int8_t>(line, quantized(K::Int8, 0.5, 0.5), {1, 2, 3, 4});
  // planned states whether a decision is expected. Rows with false include calls the driver
  // computes, such as the broadcast, and calls it refuses, such as the mismatched view.
  const struct {
    const char* name;
    BinaryOp op;
    const TensorLike& lhs;
    const TensorLike& rhs;
    TensorLike out;
    bool planned;
  } cases[] = {
      {"dense floats", BinaryOp::Add, four, halves, TensorLike(line, K::Float32), true},
      {"a comparison", BinaryOp::Equal, four, halves, TensorLike(line, K::Bool), true},
      {"stored words", BinaryOp::BitAnd, four, masks, TensorLike(line, K::RawInt32), true},
      {"quantized operands", BinaryOp::Mul, small, small, TensorLike(line, q8), true},
      {"a broadcast operand", BinaryOp::Add, four, one, TensorLike(line, K::Float32), false},
      {"a strided operand", BinaryOp::Add, transposed, square, TensorLike(square_shape, K::Float32), false},
      {"decoded operands", BinaryOp::Sub, nibbles, nibbles, TensorLike(pair, K::RawInt5), false},
      {"rescaled sums", BinaryOp::Add, sums, sums, TensorLike(pair, unit), false},
      {"a view refused", BinaryOp::Equal, bytes, four, TensorLike(line, K::Bool), false},
      {"parameters without a zero point", BinaryOp::Add, flat, flat, TensorLike(line, q8), false},
      {"an output breaking the per-tensor rule", BinaryOp::Max, small, small,
       TensorLike(line, quantized(K::Int8, -1, 1, 2)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PlannedBinary> plan = plan_dense_binary(c.op, c.lhs, c.rhs, c.out);
    // An assertion, because the lines below depend on it: a plan that is missing where one is
    // expected would otherwise pass as skipped.
    ASSERT_EQ(plan.has_value(), c.planned);
    if (!plan) continue;
    const auto driven = calculate_binary(c.op, c.lhs, c.rhs, c.out);
    // The plan is run with the same tensors it was made from; it returns an optional, where an
    // empty one means that the caller has to use the driver.
    const std::optional<IrBuffer> planned = calculate_dense_binary(*plan, c.lhs, c.rhs, c.out);
    ASSERT_TRUE(driven.has_value() && planned.has_value());
    // Bytes are compared, not values, so that a NaN or a negative zero would count too.
    EXPECT_TRUE(std::ranges::equal(planned->as_slice(), driven->as_slice()));
  }
  // The output record may carry a buffer of its own, as four does here.
  const std::optional<PlannedBinary> plan = plan_dense_binary(BinaryOp::Add, four, halves, four);
  ASSERT_TRUE(plan.has_value());
  // The record has the shape and type the plan was made for, but data for only 3 of the 4
  // elements. The length belongs to the buffer, so it is tested when the plan is run, for the
  // right operand and then for the left.
  const TensorLike shorter = tensor<float>(line, K::Float32, {1, 2, 3});
  EXPECT_FALSE(calculate_dense_binary(*plan, four, shorter, four).has_value());
  EXPECT_FALSE(calculate_dense_binary(*plan, shorter, halves, four).has_value());
}

TEST(PrimitiveOp, RoutesElementwiseKindsThroughTheTensorMap) {
  using npu_ir_aten::PrimitiveOperator;
  namespace primitive = npu_ir_aten::primitive;
  TensorLikeMap map;
  map.insert(TensorIndex{0}, tensor<float>(dims({2}), K::Float32, {1, -2}));
  map.insert(TensorIndex{1}, tensor<float>(dims({2}), K::Float32, {3, 5}));
  TensorLike out(dims({2}), K::Float32);
  // The name is set on the output's record in the map, to see whether the computed tensor keeps
  // it.
  out.name = "sum";
  map.insert(TensorIndex{2}, out);
  const std::vector<TensorIndex> pair{TensorIndex{0}, TensorIndex{1}};
  const std::vector<TensorIndex> output{TensorIndex{2}};

  // The indices select operands and output from the map, and the results come back as pairs of
  // output index and tensor. The maximum of {1, -2} and {3, 5} is {3, 5}.
  const auto sum = calculate_primitive_op(PrimitiveOperator(primitive::Max{}), pair, output, map).value();
  ASSERT_EQ(sum.size(), 1U);
  EXPECT_EQ(sum[0].first, TensorIndex{2});
  EXPECT_EQ(sum[0].second.name, "sum");
  EXPECT_EQ(values_of<float>(sum[0].second.buffer), (std::vector<float>{3, 5}));
  // first(1) passes only index 0, since a negation has one operand.
  const auto negated =
      calculate_primitive_op(PrimitiveOperator(primitive::Neg{}), std::span(pair).first(1), output, map).value();
  EXPECT_EQ(values_of<float>(negated[0].second.buffer), (std::vector<float>{-1, 2}));

  const auto message = [&](const PrimitiveOperator& op, std::vector<TensorIndex> inputs) {
    const auto result = calculate_primitive_op(op, inputs, output, map);
    return result ? "ok" : result.error().message();
  };
  // Index 7 is not in the map, so the lookup fails and names the index.
  EXPECT_EQ(message(PrimitiveOperator(primitive::Add{}), {TensorIndex{0}, TensorIndex{7}}), "no tensor exists for 7");
  // The number of inputs is checked as well: a binary operator given one index is an error and
  // does not read past the list.
  EXPECT_EQ(message(PrimitiveOperator(primitive::Add{}), {TensorIndex{0}}), "could not convert slice to array");
}

}  // namespace
}  // namespace npu_executor_common
