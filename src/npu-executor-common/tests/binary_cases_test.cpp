// The element rules of every binary kernel, one element at a time through the route table:
// operands and results are given as the bits of their host scalars (signed integers as their
// values, cut to the scalar's width).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>

#include "base/debug.h"
#include "npu-executor-common/elementwise/binary_kernels.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using K = ElementKind;
using enum BinaryOp;

// The cast copies the bits unchanged, so a negative zero and the payload of a NaN stay visible in
// the tables: 1.0F is 0x3F800000 and -0.0F is 0x80000000, which a comparison of float values could
// not tell from 0.
uint32_t f32_bits(float value) { return std::bit_cast<uint32_t>(value); }
// The 32 bits are zero-extended to 64, so f(-0.0F) is 0x80000000 with a clear upper half. This
// matches how a table writes a float as a literal bit pattern.
uint64_t f(float value) { return f32_bits(value); }
uint64_t d(double value) { return std::bit_cast<uint64_t>(value); }

// One row of a table: the operation, the three kinds that select a kernel, two operand elements
// and the element expected back. The output kind stands apart from the operand kinds because a
// result may be wider, as in RawInt8 x RawInt8 -> RawInt32.
struct BinaryCase {
  BinaryOp op;
  ElementKind lhs;
  ElementKind rhs;
  ElementKind output;
  // The signed 64-bit fields take both a plain integer and a bit pattern. Only the low bytes that
  // fit the kind's host scalar count: -128 is 0xFFFFFFFFFFFFFF80, of which an 8-bit scalar takes
  // 0x80.
  int64_t l;
  int64_t r;
  int64_t expected;
};

// The result bits of one element (rank 0), cut to the output scalar's width.
uint64_t compute_one(BinaryOp op, const ElementType& lhs_type, const ElementType& rhs_type,
                     const ElementType& output_type, uint64_t l, uint64_t r) {
  // Eight bytes hold the widest host scalar used here, so one function serves kinds of different
  // widths.
  std::array<std::byte, 8> lhs{};
  std::array<std::byte, 8> rhs{};
  std::array<std::byte, 8> output{};
  // Eight bytes are copied whatever the kind's width. The views read from the front, so the low
  // bytes must come first in memory, as they do on a little-endian host: 200 as a RawInt16 is the
  // bytes C8 00.
  std::memcpy(lhs.data(), &l, 8);
  std::memcpy(rhs.data(), &r, 8);
  const auto view = [](const ElementType& type, std::span<std::byte> bytes) {
    // An empty list of sizes makes a rank 0 layout, which has exactly one element. The span is cut
    // to the host scalar's size, so the view covers that element and not the rest of the eight
    // bytes.
    return ElementViewMut::over_bytes(type, bytes.first(host_scalar_size(type.kind())), base::row_major_layout({}))
        .value();
  };
  // The output view goes before the two operands. With equal kinds an exchanged order would still
  // compile and run, and would show up only in the values of Sub, Div and the other operations
  // that are not symmetric.
  const auto result = compute_binary(op, view(output_type, output), view(lhs_type, lhs), view(rhs_type, rhs));
  // ADD_FAILURE records the error without leaving the function, so the later cases of the table
  // still run. The bits returned are then whatever the output buffer holds, and the caller's
  // comparison may fail too.
  if (!result) ADD_FAILURE() << fmt::format("{}", result.error());
  // Only the scalar's own bytes are copied over the zero, so a negative result is not
  // sign-extended: -2 as a RawInt8 comes back as 0xFE. The expected value must be cut in the same
  // way before the two are compared.
  uint64_t bits = 0;
  std::memcpy(&bits, output.data(), host_scalar_size(output_type.kind()));
  return bits;
}

// Quantized kinds with one parameter; the kernels here read their codes only.
ElementType type_of(ElementKind kind) {
  // An unquantized kind converts to an element type by itself; a quantized one is built with its
  // parameters below.
  if (!npu_ir_common::kind_info(kind).quantized) return kind;
  return ElementType(kind, npu_ir_common::QuantizationInfo{{{-1.0, 1.0}}, {}});
}

// Brings an expected value into the form compute_one returns. For an 8-bit scalar the mask is 2^8
// - 1, so -15 (0x...F1) becomes 0xF1.
uint64_t width_bits(uint64_t value, ElementKind kind) {
  const size_t size = host_scalar_size(kind);
  // The 8-byte case is split off because shifting a 64-bit value by 64 is undefined in C++.
  return size == 8 ? value : value & ((uint64_t{1} << (8 * size)) - 1);
}

// EXPECT_EQ does not stop the loop, so one run reports all the failing rows, each with its
// operation, kinds and operands.
void check_cases(std::span<const BinaryCase> cases) {
  for (const BinaryCase& c : cases) {
    const uint64_t result = compute_one(c.op, type_of(c.lhs), type_of(c.rhs), type_of(c.output),
                                        static_cast<uint64_t>(c.l), static_cast<uint64_t>(c.r));
    EXPECT_EQ(result, width_bits(static_cast<uint64_t>(c.expected), c.output)) << fmt::format(
        "{} of ({} {:#x}, {} {:#x}) -> {}", base::reflect::enumerator_name(c.op), npu_ir_common::variant_name(c.lhs),
        c.l, npu_ir_common::variant_name(c.rhs), c.r, npu_ir_common::variant_name(c.output));
  }
}

// For operations whose result has the kind of its operands, which covers most rows of the integer
// and float tables.
BinaryCase uniform(BinaryOp op, ElementKind kind, int64_t l, int64_t r, int64_t expected) {
  return {op, kind, kind, kind, l, r, expected};
}

// The kind decides what happens on overflow. The Raw kinds wrap: RawUint8 200 + 100 = 300 gives
// 300 - 256 = 44, and RawInt16 200 * 200 = 40000 gives 40000 - 65536 = -25536. Int32 saturates in
// Add and Sub: 0 - (-2147483648) gives 2147483647, where RawInt32 gives -2147483648.
TEST(BinaryCases, WrappingSaturatingAndWideningIntegers) {
  // The rows with a wider output hold the exact result at the ends of the operand range: RawInt4
  // gives -8 - 7 = -15, which fits RawInt5, and RawInt8 gives 127 - (-128) = 255, which fits
  // RawInt9. Wrapping in the operand's width first would lose these values.
  const BinaryCase cases[] = {
      uniform(Add, K::RawInt8, 127, 1, -128),
      uniform(Add, K::RawInt8, -128, -1, 127),
      uniform(Add, K::RawUint8, 200, 100, 44),
      uniform(Sub, K::RawInt8, -128, 1, 127),
      uniform(Sub, K::RawInt8, 3, 5, -2),
      uniform(Sub, K::RawUint8, 3, 5, 254),
      uniform(Sub, K::RawUint8, 10, 20, 246),
      {Sub, K::RawInt4, K::RawInt4, K::RawInt5, -8, 7, -15},
      {Sub, K::RawInt4, K::RawInt4, K::RawInt5, 7, -8, 15},
      uniform(Add, K::RawInt16, 32767, 1, -32768),
      uniform(Sub, K::RawInt16, -32768, 1, 32767),
      uniform(Mul, K::RawInt16, 200, 200, -25536),
      uniform(Mul, K::RawInt16, 300, 300, 24464),
      uniform(Mul, K::RawInt16, -32768, -1, -32768),
      uniform(Add, K::RawInt32, 2147483647, 1, -2147483648),
      uniform(Sub, K::RawInt32, 0, -2147483648, -2147483648),
      uniform(Sub, K::RawInt32, 1, 2, -1),
      uniform(Mul, K::RawInt32, 65536, 32768, -2147483648),
      uniform(Mul, K::RawInt32, 2147483647, 2, -2),
      uniform(Mul, K::RawInt32, -3, 7, -21),
      uniform(Add, K::Int32, 2147483647, 1, 2147483647),
      uniform(Add, K::Int32, -2147483648, -1, -2147483648),
      uniform(Add, K::Int32, 2147483647, -2147483648, -1),
      uniform(Sub, K::Int32, 0, -2147483648, 2147483647),
      uniform(Sub, K::Int32, -2147483648, 1, -2147483648),
      uniform(Sub, K::Int32, 5, 7, -2),
      uniform(Mul, K::RawInt8, 100, 3, 44),
      uniform(Mul, K::RawInt8, 64, 2, -128),
      uniform(Mul, K::RawInt8, 127, 127, 1),
      uniform(Mul, K::RawUint8, 255, 255, 1),
      uniform(Mul, K::RawUint8, 15, 17, 255),
      {Mul, K::RawInt8, K::RawInt8, K::RawInt32, -128, -128, 16384},
      {Mul, K::RawInt8, K::RawInt8, K::RawInt32, -128, 127, -16256},
      {Mul, K::RawInt4, K::RawInt4, K::RawInt32, -8, 7, -56},
      {Mul, K::RawInt5, K::RawInt5, K::RawInt32, -16, -16, 256},
      {Mul, K::RawInt9, K::RawInt9, K::RawInt32, 255, -256, -65280},
      {Sub, K::RawInt8, K::RawInt8, K::RawInt9, 127, -128, 255},
      {Sub, K::RawInt8, K::RawInt8, K::RawInt9, -128, 127, -255},
      {Sub, K::RawInt8, K::RawInt8, K::RawInt9, 1, 2, -1},
  };
  check_cases(cases);
}

TEST(BinaryCases, SinglePrecision) {
  // Takes a bit pattern as it is, for infinities, subnormals and NaNs; the lambda after it takes a
  // float value.
  const auto w = [](uint32_t bits) { return static_cast<int64_t>(bits); };
  const auto v = [](float value) { return static_cast<int64_t>(f(value)); };
  // Ties go to the even neighbour: 16777216 + 1 stays 16777216, while 16777216 + 3 lies between
  // 16777218 and 16777220 and gives the latter. Subnormals are kept on both sides: 0x00800000 / 2
  // is 0x00400000, and three times the smallest subnormal, halved, is 1.5 steps and rounds to 2.
  // Running the kernels with subnormals flushed to zero would break these rows.
  const BinaryCase cases[] = {
      uniform(Sub, K::Float32, v(1), v(3), v(-2)),
      uniform(Div, K::Float32, v(1), v(3), w(0x3EAAAAAB)),
      uniform(Add, K::Float32, v(16777216), v(1), v(16777216)),
      uniform(Add, K::Float32, v(16777216), v(3), v(16777220)),
      uniform(Add, K::Float32, w(0x7F7FFFFF), w(0x7F7FFFFF), w(0x7F800000)),
      uniform(Mul, K::Float32, w(0x00000001), v(8388608), w(0x00800000)),
      uniform(Div, K::Float32, w(0x00800000), v(2), w(0x00400000)),
      uniform(Mul, K::Float32, w(0x00000001), v(0.5F), w(0x00000000)),
      uniform(Mul, K::Float32, w(0x00000003), v(0.5F), w(0x00000002)),
      uniform(Add, K::Float32, v(-0.0F), v(-0.0F), v(-0.0F)),
      uniform(Sub, K::Float32, v(2), v(2), v(0)),
      uniform(Sub, K::Float32, v(-0.0F), v(0), v(-0.0F)),
      uniform(Div, K::Float32, v(1), v(-0.0F), w(0xFF800000)),
      uniform(Div, K::Float32, v(-1), v(0), w(0xFF800000)),
      // A NaN that is the only one comes out quiet with its sign and payload.
      uniform(Add, K::Float32, w(0xFF800123), v(1), w(0xFFC00123)),
      uniform(Mul, K::Float32, v(2), w(0x7FC00042), w(0x7FC00042)),
  };
  check_cases(cases);
}

// One step of bf16 at 1.0 (0x3F80) is 2^-7, and 0x3B80 is 2^-8, half a step. So 0x3F80 + 0x3B80 is
// a tie that stays at the even 0x3F80, 0x3F81 + 0x3B80 is a tie that goes up to 0x3F82, and
// 0x3B81, just over half, lifts 0x3F80 to 0x3F81. At the top, half a step added to 0x7F7F
// overflows to infinity and a quarter step does not.
TEST(BinaryCases, Bfloat16RoundsToNearestEvenAndKeepsNaNPayloads) {
  // The double rounding of f32 operands shows in (1 + 2^-8) + 2^-30: f32 drops the 2^-30, the rest
  // is a tie, and the result is 0x3F80. Rounding the exact sum once would give 0x3F81, so the two
  // steps may not be merged.
  const BinaryCase cases[] = {
      uniform(Add, K::Bfloat16, 0x3F80, 0x3B80, 0x3F80),
      uniform(Add, K::Bfloat16, 0x3F81, 0x3B80, 0x3F82),
      uniform(Add, K::Bfloat16, 0x3F80, 0x3B81, 0x3F81),
      uniform(Add, K::Bfloat16, 0x7F7F, 0x7B00, 0x7F80),
      uniform(Add, K::Bfloat16, 0x7F7F, 0x7A80, 0x7F7F),
      uniform(Add, K::Bfloat16, 0x7F81, 0x3F80, 0x7FC1),
      uniform(Sub, K::Bfloat16, 0xFF81, 0x3F80, 0xFFC1),
      uniform(Add, K::Bfloat16, 0x0001, 0x0001, 0x0002),
      uniform(Mul, K::Bfloat16, 0x0001, 0x3F00, 0x0000),
      uniform(Mul, K::Bfloat16, 0x0003, 0x3F00, 0x0002),
      uniform(Add, K::Bfloat16, 0x8000, 0x8000, 0x8000),
      uniform(Sub, K::Bfloat16, 0x3F80, 0x3F80, 0x0000),
      uniform(Div, K::Bfloat16, 0x3F80, 0x0000, 0x7F80),
      uniform(Div, K::Bfloat16, 0xBF80, 0x0000, 0xFF80),
      uniform(Div, K::Bfloat16, 0x3F80, 0x8000, 0xFF80),
      uniform(Div, K::Bfloat16, 0x3F80, 0x4040, 0x3EAB),
      // f32 operands: the sum is rounded to f32, then to bf16.
      {Add, K::Float32, K::Float32, K::Bfloat16, 0x7F7FFFFF, 0, 0x7F80},
      {Add, K::Float32, K::Float32, K::Bfloat16, static_cast<int64_t>(f(1)), static_cast<int64_t>(f(0x1p-9F)), 0x3F80},
      {Add, K::Float32, K::Float32, K::Bfloat16, static_cast<int64_t>(f(1 + 0x1p-8F)),
       static_cast<int64_t>(f(0x1p-30F)), 0x3F80},
      {Add, K::Float32, K::Float32, K::Bfloat16, 0x7F800001, 0, 0x7FC0},
  };
  check_cases(cases);
}

// Narrow floats multiplied into Float32. The bf16 rows state their result as bits because zeros'
// signs and the NaN pattern matter; the 8-bit rows state it as a float value.
TEST(BinaryCases, ProductsIntoSinglePrecision) {
  const auto product = [](ElementKind kind, int64_t a, int64_t b, uint32_t expected) {
    return BinaryCase{Mul, kind, kind, K::Float32, a, b, expected};
  };
  const auto bf = [&](uint16_t a, uint16_t b, uint32_t expected) { return product(K::Bfloat16, a, b, expected); };
  const auto e4 = [&](uint8_t a, uint8_t b, float expected) {
    return product(K::Float8e4m3, a, b, f32_bits(expected));
  };
  const auto e5 = [&](uint8_t a, uint8_t b, float expected) {
    return product(K::Float8e5m2, a, b, f32_bits(expected));
  };
  // Flushing applies to the bf16 operands and not to the product: 0x0040 * 1 is 0, but 0x0080 *
  // 0.5 = 2^-127 remains as the subnormal 0x00400000. The 8-bit kinds keep their subnormals:
  // Float8e4m3 0x01 is 2^-9, and its square is 2^-18. The largest finite Float8e4m3, 0x7E, is 448,
  // and 448 * 448 = 200704.
  const BinaryCase cases[] = {
      // bf16 operands widened with flushing: subnormals are zeros, every NaN is 0x7FC00000.
      bf(0x3F80, 0x4000, 0x40000000),
      bf(0xC040, 0x4000, 0xC0C00000),
      bf(0x3F81, 0x3F81, 0x3F820200),
      bf(0x0040, 0x3F80, 0x00000000),
      bf(0x8040, 0x3F80, 0x80000000),
      bf(0x0080, 0x3F00, 0x00400000),
      bf(0x1E80, 0x1E80, 0x00020000),
      bf(0x7F7F, 0x7F7F, 0x7F800000),
      bf(0x7F80, 0xBF80, 0xFF800000),
      bf(0x7F81, 0x3F80, 0x7FC00000),
      bf(0xFFC1, 0x3F80, 0x7FC00000),
      e4(0x38, 0x40, 2),
      e4(0x7E, 0x7E, 200704),
      e4(0xFE, 0x7E, -200704),
      e4(0x01, 0x01, 0x1p-18F),
      e4(0x80, 0x38, -0.0F),
      e5(0x7C, 0x3C, std::numeric_limits<float>::infinity()),
      e5(0xFC, 0xBC, std::numeric_limits<float>::infinity()),
      e5(0x7B, 0x7B, 57344.0F * 57344.0F),
      e5(0x01, 0x01, 0x1p-32F),
  };
  check_cases(cases);
  // NaN operands and 0 x infinity: a NaN of either sign.
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(
      static_cast<uint32_t>(compute_one(Mul, K::Bfloat16, K::Bfloat16, K::Float32, 0x0001, 0x7F80)))));
  // In Float8e4m3 the code 0xFF is a NaN, and the format has no infinity.
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(
      static_cast<uint32_t>(compute_one(Mul, K::Float8e4m3, K::Float8e4m3, K::Float32, 0xFF, 0x38)))));
  EXPECT_TRUE(std::isnan(std::bit_cast<float>(
      static_cast<uint32_t>(compute_one(Mul, K::Float8e5m2, K::Float8e5m2, K::Float32, 0x7C, 0x00)))));
}

// On equal values the right operand is returned, so the maximum of 0 and -0.0 is -0.0 and that of
// -0.0 and 0 is 0. A NaN on the left is returned before the right operand is considered, even if
// that is a NaN too; otherwise a NaN on the right is returned. Neither is altered, unlike in Add.
TEST(BinaryCases, MaximumAndMinimumReturnAnOperandBitForBit) {
  const auto v = [](float value) { return static_cast<int64_t>(f(value)); };
  const int64_t negative_nan = 0xFFC00123;
  const BinaryCase cases[] = {
      uniform(Max, K::Float32, v(1), v(2), v(2)),
      uniform(Min, K::Float32, v(2), v(1), v(1)),
      uniform(Max, K::Float32, v(0), v(-0.0F), v(-0.0F)),
      uniform(Max, K::Float32, v(-0.0F), v(0), v(0)),
      uniform(Min, K::Float32, v(0), v(-0.0F), v(-0.0F)),
      uniform(Max, K::Float32, negative_nan, v(1), negative_nan),
      uniform(Min, K::Float32, negative_nan, 0x7FC00000, negative_nan),
      uniform(Max, K::Float32, v(1), negative_nan, negative_nan),
      uniform(Min, K::Float32, v(-std::numeric_limits<float>::infinity()), v(-1e38F),
              v(-std::numeric_limits<float>::infinity())),
      uniform(Max, K::Float64, static_cast<int64_t>(d(0)), static_cast<int64_t>(d(-0.0)),
              static_cast<int64_t>(d(-0.0))),
      uniform(Max, K::Float64, static_cast<int64_t>(0xFFF8000000000123), static_cast<int64_t>(d(1)),
              static_cast<int64_t>(0xFFF8000000000123)),
      uniform(Max, K::Bfloat16, 0x3F80, 0x4000, 0x4000),
      uniform(Min, K::Bfloat16, 0xBF80, 0x3F80, 0xBF80),
      uniform(Min, K::Bfloat16, 0xC000, 0xBF80, 0xC000),
      uniform(Max, K::Bfloat16, 0x0000, 0x8000, 0x8000),
      uniform(Max, K::Bfloat16, 0x8000, 0x0000, 0x0000),
      uniform(Max, K::Bfloat16, 0x7F80, 0x7F80, 0x7F80),
      uniform(Max, K::Bfloat16, 0x7FC1, 0x3F80, 0x7FC1),
      uniform(Min, K::Bfloat16, 0x3F80, 0xFFC0, 0xFFC0),
      uniform(Max, K::RawInt8, -128, 127, 127),
      uniform(Min, K::Int8, -128, 127, -128),
      uniform(Max, K::RawInt32, -1, 0, 0),
      uniform(Min, K::Int32, -2147483648, 2147483647, -2147483648),
  };
  check_cases(cases);
}

// No value is interpreted: 1.0F (0x3F800000) OR 2.0F (0x40000000) gives 0x7F800000, the pattern of
// infinity. The same rule lets operands and output be of different kinds, as long as their words
// are equally wide.
TEST(BinaryCases, BitOperationsCombineStoredWordsOfOneWidth) {
  const BinaryCase cases[] = {
      uniform(BitAnd, K::Float32, static_cast<int64_t>(f(1)), static_cast<int64_t>(f(2)), 0),
      uniform(BitOr, K::Float32, static_cast<int64_t>(f(1)), static_cast<int64_t>(f(2)), 0x7F800000),
      uniform(BitOr, K::Float32, static_cast<int64_t>(f(1.5F)), static_cast<int64_t>(f(2)), 0x7FC00000),
      uniform(BitAnd, K::Bfloat16, 0xFFFF, 0x00FF, 0x00FF),
      uniform(BitOr, K::Bfloat16, 0x3FC0, 0x4000, 0x7FC0),
      uniform(BitAnd, K::Bool, 1, 0, 0),
      uniform(BitOr, K::Bool, 1, 0, 1),
      // Bool bytes combine bit by bit like any other byte, whatever their truth.
      uniform(BitAnd, K::Bool, 2, 1, 0),
      uniform(BitOr, K::Bool, 2, 1, 3),
      uniform(BitAnd, K::Bool, 255, 2, 2),
      uniform(BitAnd, K::RawInt64, -1, 0x123456789ABCDEF, 0x123456789ABCDEF),
      // Kinds of one width class combine whatever they are.
      {BitOr, K::Bfloat16, K::RawInt16, K::Float16, 0x3FC0, 0x4000, 0x7FC0},
      {BitAnd, K::Uint8, K::Int8, K::Float8e4m3, 0xF0, 0x3C, 0x30},
      {BitOr, K::Float64, K::RawInt64, K::Float64, static_cast<int64_t>(d(1)), 1, static_cast<int64_t>(d(1)) | 1},
  };
  check_cases(cases);
}

// A comparison with a NaN is false, even of a NaN with its own bits, and the two zeros are equal,
// so words cannot be compared in place of values. Signedness counts as well: RawUint8 200 <= 100
// is false, though the same bytes read as signed would be -56 <= 100.
TEST(BinaryCases, ComparisonsGiveBoolBytes) {
  const auto v = [](float value) { return static_cast<int64_t>(f(value)); };
  // The output is Bool whatever the operands are, and the expected truth converts to the byte 1 or
  // 0.
  const auto cmp = [](BinaryOp op, ElementKind lhs, ElementKind rhs, int64_t l, int64_t r, bool expected) {
    return BinaryCase{op, lhs, rhs, K::Bool, l, r, expected};
  };
  const int64_t nan = 0x7FC00000;
  const BinaryCase cases[] = {
      cmp(LessThanOrEqual, K::Float32, K::Float32, nan, nan, false),
      cmp(Equal, K::Float32, K::Float32, nan, nan, false),
      cmp(LessThanOrEqual, K::Float32, K::Float32, v(1), nan, false),
      cmp(Equal, K::Float32, K::Float32, v(-0.0F), v(0), true),
      cmp(LessThanOrEqual, K::Float32, K::Float32, v(0), v(-0.0F), true),
      cmp(LessThanOrEqual, K::Float32, K::Float32, v(2), v(1), false),
      cmp(LessThanOrEqual, K::Float64, K::Float64, static_cast<int64_t>(d(-0.0)), static_cast<int64_t>(d(0)), true),
      cmp(Equal, K::Float64, K::Float64, static_cast<int64_t>(0x7FF8000000000000), static_cast<int64_t>(d(1)), false),
      cmp(Equal, K::Bfloat16, K::Bfloat16, 0x7FC0, 0x7FC0, false),
      cmp(LessThanOrEqual, K::Bfloat16, K::Bfloat16, 0x7F80, 0x7F80, true),
      cmp(Equal, K::Bfloat16, K::Bfloat16, 0x8000, 0x0000, true),
      cmp(LessThanOrEqual, K::Bfloat16, K::Bfloat16, 0x0000, 0x8000, true),
      cmp(LessThanOrEqual, K::Bfloat16, K::Bfloat16, 0xBF80, 0x3F80, true),
      cmp(LessThanOrEqual, K::Bfloat16, K::Bfloat16, 0x3F80, 0xBF80, false),
      cmp(LessThanOrEqual, K::Bfloat16, K::Bfloat16, 0xC000, 0xBF80, true),
      cmp(LessThanOrEqual, K::Bfloat16, K::Bfloat16, 0xBF80, 0xC000, false),
      cmp(Equal, K::Float16, K::Float16, 0x7C01, 0x7C01, false),
      cmp(LessThanOrEqual, K::Float16, K::Float16, 0x3C00, 0x7C01, false),
      cmp(Equal, K::Float16, K::Float16, 0x7C00, 0x7C00, true),
      cmp(LessThanOrEqual, K::Float16, K::Float16, 0xFC00, 0x7C00, true),
      cmp(LessThanOrEqual, K::RawInt8, K::RawInt8, -128, 127, true),
      cmp(LessThanOrEqual, K::RawInt8, K::Int8, 127, -128, false),
      cmp(LessThanOrEqual, K::RawUint8, K::RawUint8, 200, 100, false),
      cmp(Equal, K::RawUint8, K::Uint8, 200, 200, true),
      cmp(LessThanOrEqual, K::RawInt32, K::Int32, -2147483648, 2147483647, true),
      cmp(Equal, K::Bool, K::Bool, 1, 0, false),
      cmp(Equal, K::Bool, K::Bool, 1, 1, true),
  };
  check_cases(cases);
}

TEST(BinaryCases, UnservedCombinationsAreErrors) {
  const ElementType f32 = K::Float32;
  const auto error_text = [&](BinaryOp op, const ElementType& lhs, const ElementType& rhs, const ElementType& out) {
    // The three views share one buffer, since the test looks at the refusal alone and not at any
    // element.
    std::array<std::byte, 8> bytes{};
    const auto view = [&](const ElementType& type) {
      return ElementViewMut::over_bytes(type, std::span(bytes).first(host_scalar_size(type.kind())),
                                        base::row_major_layout({}))
          .value();
    };
    const auto result = compute_binary(op, view(out), view(lhs), view(rhs));
    // The marker cannot equal an expected text, so a combination that gains a kernel makes its row
    // fail instead of passing unnoticed.
    return result ? std::string("<served>") : fmt::format("{}", result.error());
  };
  EXPECT_EQ(error_text(Add, f32, ElementType(K::Float16), f32),
            "no element-wise kernel computes Add of (Float32, Float16) -> Float32");
  // Sub, Mul and Div of f32 accept only an f32 output; Bool has Equal alone.
  EXPECT_EQ(error_text(Sub, f32, f32, ElementType(K::Bfloat16)),
            "no element-wise kernel computes Sub of (Float32, Float32) -> Bfloat16");
  EXPECT_EQ(error_text(LessThanOrEqual, ElementType(K::Bool), ElementType(K::Bool), ElementType(K::Bool)),
            "no element-wise kernel computes LessThanOrEqual of (Bool, Bool) -> Bool");
  // Maximum and minimum compare kinds: RawInt8 against Int8 is no match.
  EXPECT_EQ(error_text(Max, ElementType(K::RawInt8), type_of(K::Int8), ElementType(K::RawInt8)),
            "no element-wise kernel computes Max of (RawInt8, Int8) -> RawInt8");
  // The output kind has to match as well: a maximum is not widened, although the products above do
  // go from RawInt8 to RawInt32.
  EXPECT_EQ(error_text(Max, ElementType(K::RawInt8), ElementType(K::RawInt8), ElementType(K::RawInt32)),
            "no element-wise kernel computes Max of (RawInt8, RawInt8) -> RawInt32");
  // Words of different widths are not combined: a narrower right operand would be read past
  // its elements.
  EXPECT_EQ(error_text(BitAnd, ElementType(K::Float32), ElementType(K::RawInt16), f32),
            "no element-wise kernel computes BitAnd of (Float32, RawInt16) -> Float32");
  EXPECT_EQ(error_text(BitOr, ElementType(K::RawInt4), ElementType(K::RawInt4), ElementType(K::RawInt4)),
            "no element-wise kernel computes BitOr of (RawInt4, RawInt4) -> RawInt4");
}

}  // namespace
}  // namespace npu_executor_common
