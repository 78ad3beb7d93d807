// The ALU's float, integer, fixed-point and bit operations, one table of cases per family.
#include "vector-ops-common/alu_eval.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>
#include <vector>

#include "vector_ops_common_test_support.h"

namespace vector_ops_common {
namespace {

using ops_test::bits;
using ops_test::kMax;
using ops_test::kMin;
// The one NaN word expected from the flushed kinds: operands with another sign or payload, such as
// 0xFFC12345 and 0x7F800001, must come out as this.
constexpr uint32_t kNan = 0x7FC00000;
constexpr uint32_t kInf = 0x7F800000;

// Builds a float from its bit pattern, so that the tables can name signed zeros, subnormals and
// NaN payloads exactly.
float f(uint32_t bits) { return std::bit_cast<float>(bits); }

// Results are compared as bits: a float comparison would take +0 and -0 as equal and a NaN as
// different from itself.
TEST(FloatAlu, FlushedBinaryKinds) {
  using B = AluBinaryOp;
  // Adding 0x80000001 to the smallest normal leaves it as it is, since the subnormal counts as -0.
  // Subtracting two neighbours at the bottom of the normal range leaves one unit, 0x00000001,
  // which is flushed to +0. MaskMulF with a zero factor gives a zero whose sign combines both
  // signs, so -0 with -inf gives +0, even where plain multiplication gives a NaN. AbsMinF and
  // AbsMaxF choose a magnitude and give it the sign of the first operand: -2 and 1 give -1, -2 and
  // 3 give -3. A zero first operand of AbsMaxF is returned as it is.
  const struct {
    B op;
    uint32_t a, b, expected;
  } cases[] = {
      {B::AddF, 0x00800000, 0x80000001, 0x00800000},
      {B::SubF, 0x00800001, 0x00800000, 0x00000000},
      {B::MulF, 0x80000001, bits(5.0F), 0x80000000},
      {B::AddF, 0xFFC12345, bits(1.0F), kNan},
      {B::AddF, bits(1.0F), 0x7F800001, kNan},
      {B::MaskMulF, kInf, 0, 0},
      {B::MaskMulF, 0x80000000, bits(3.0F), 0x80000000},
      {B::MaskMulF, 0x80000000, 0xFF800000, 0},
      {B::MaskMulF, 0, kNan, 0},
      {B::MaskMulF, kNan, bits(2.0F), kNan},
      {B::MaskMulF, 0x00000001, kInf, 0},
      {B::DivF, bits(1.0F), 0, kInf},
      {B::DivF, bits(-1.0F), 0, 0xFF800000},
      {B::DivF, 0, 0, kNan},
      {B::DivF, bits(1.0F), bits(3.0F), 0x3EAAAAAB},
      {B::MaxF, 0, 0x80000000, 0},
      {B::MaxF, 0x80000000, 0, 0},
      {B::MinF, 0, 0x80000000, 0x80000000},
      {B::MinF, 0x80000000, 0, 0x80000000},
      {B::MaxF, kNan, bits(1.0F), kNan},
      {B::MinF, bits(2.0F), bits(-1.0F), bits(-1.0F)},
      {B::AbsMinF, bits(-2.0F), bits(1.0F), bits(-1.0F)},
      {B::AbsMinF, bits(2.0F), bits(-3.0F), bits(2.0F)},
      {B::AbsMinF, 0x80000000, kNan, kNan},
      {B::AbsMaxF, bits(-2.0F), bits(3.0F), bits(-3.0F)},
      {B::AbsMaxF, 0x80000000, bits(5.0F), 0x80000000},
      {B::AbsMaxF, 0, kNan, 0},
      {B::AbsMaxF, bits(1.0F), kNan, kNan},
      {B::MulF, bits(0x1p-100F), bits(0x1p-30F), 0},  // a subnormal result leaves as +0
  };
  for (const auto& [op, a, b, expected] : cases) {
    EXPECT_EQ(bits(eval_f(op, f(a), f(b)).value()), expected) << fmt::format("{:?} {:x} {:x}", op, a, b);
    float out = 0;
    const float x = f(a), y = f(b);
    // The same case as an array of length one, which must match the scalar result bit for bit.
    ASSERT_TRUE(eval_f_elementwise(op, {&x, 1}, {&y, 1}, {&out, 1}));
    EXPECT_EQ(bits(out), expected);
  }
  EXPECT_EQ(eval_f(B::MulInt, 1, 1).error().message(), "*_i not supported for f32");
  EXPECT_EQ(eval_f(B::AddFxp, 1, 1).error().message(), "+_fxp not supported for f32");
  // The bitwise kinds are refused with their own message, which names the entries that do take
  // them.
  EXPECT_EQ(eval_f(B::BitXorF, 1, 1).error().message(), "You should use eval_i() or eval_untyped() for bit ops");
  float out = 0;
  // Even with no elements to compute, an unsupported kind is an error.
  EXPECT_EQ(eval_f_elementwise(B::MinI, {}, {}, {&out, 0}).error().message(), "min_i not supported for f32");
}

// The kinds computed eight lanes at a time over arrays (division taking the host's quotients
// where they are the chip's) against the kind on each element: words of every class, results
// at both ends of the normal range, odd lengths, a constant on either side, for division also
// constant powers of two, down to 2^-126 and up to 2^127 (whose reciprocal is subnormal), and
// constants of either zero.
TEST(FloatAlu, LaneKindsOverArraysEqualTheKindPerElement) {
  // The fixed seed makes every run draw the same words, so a failure can be repeated.
  std::mt19937 random(0xD1);
  const uint32_t edges[] = {0, 0x80000000, 1, 0x807FFFFF, kInf, 0xFF800000, kNan, 0x00800000, 0x7F7FFFFF, 0x3F800000};
  const auto word = [&] {
    const auto draw = static_cast<uint32_t>(random());
    // One draw in six picks an edge and one in six is used as a raw word. The others keep their
    // sign and mantissa with the exponent forced, which gives magnitudes from 0.5 to below 1.
    // Dividing by 6 before indexing uses the part of the draw that did not select the case: 18 has
    // remainder 0 and picks edges[3].
    return draw % 6 == 0 ? edges[draw / 6 % std::size(edges)] : draw % 6 == 1 ? draw : (draw & 0x807FFFFF) | 0x3F000000;
  };
  // None of the lengths is a multiple of eight: 17 leaves one element after two full groups, 103
  // leaves seven after twelve, and 1 never fills a group.
  const std::pair<AluBinaryOp, size_t> cases[] = {{AluBinaryOp::DivF, 1},   {AluBinaryOp::DivF, 17},
                                                  {AluBinaryOp::DivF, 103}, {AluBinaryOp::AddF, 41},
                                                  {AluBinaryOp::SubF, 38},  {AluBinaryOp::MulF, 103}};
  for (const auto& [op, length] : cases) {
    std::vector<float> a(length);
    std::vector<float> b(length);
    // Every fifth divisor has a magnitude from 2^126 to below 2^127. Under a numerator between 0.5
    // and 1 the quotient then lies between 2^-128 and 2^-126, below the normal range.
    for (size_t i = 0; i < length; ++i) {
      a[i] = f(word());
      // Quotients near 2^-126 and 2^128 for some lanes.
      b[i] = i % 5 == 0 ? f(0x7E800000 | (random() & 0x807FFFFF)) : f(word());
    }
    std::vector<float> out(length);
    ASSERT_TRUE(eval_f_elementwise(op, a, b, out));
    for (size_t i = 0; i < length; ++i) {
      ASSERT_EQ(bits(out[i]), bits(eval_f(op, a[i], b[i]).value())) << std::hex << bits(a[i]) << " with " << bits(b[i]);
    }
    // Both zeros as constants: a constant keeps its sign in every lane.
    std::vector<float> constants{b[0], 0.0F, -0.0F};
    // 8.0 and -0.5 have exact reciprocals, 0.125 and -2.0; 3.0 has none, so multiplying by a
    // rounded reciprocal could differ from the true quotient.
    if (op == AluBinaryOp::DivF) constants.insert(constants.end(), {8.0F, -0.5F, 0x1p-126F, 0x1p126F, 0x1p127F, 3.0F});
    for (const float c : constants) {
      // `left` makes the constant the first operand. Both sides are needed because division and
      // subtraction do not commute.
      for (const bool left : {false, true}) {
        ASSERT_TRUE(eval_f_with_constant(op, a, c, left, out));
        for (size_t i = 0; i < length; ++i) {
          const float expected = eval_f(op, left ? c : a[i], left ? a[i] : c).value();
          ASSERT_EQ(bits(out[i]), bits(expected)) << std::hex << bits(a[i]) << " with " << bits(c) << " " << left;
        }
      }
    }
  }
}

// One edge among normal words: the lane check of the host's quotients alone decides it, as no
// other lane sends the call to the chip's division.
TEST(FloatAlu, DivisionTakesTheChipsQuotientForOneEdgeAmongNormalWords) {
  const uint32_t edges[] = {0, 0x80000000, 1, 0x807FFFFF, kInf, 0xFF800000, kNan, 0x00800000, 0x7F7FFFFF};
  for (const uint32_t edge : edges) {
    // Sixteen elements make two groups of eight. The edge sits inside the first, and the other
    // fifteen elements are the ordinary 1.5.
    std::vector<float> x(16, 1.5F);
    x[5] = f(edge);
    std::vector<float> out(x.size());
    for (const float c : {-0.5F, 0x1p-126F, 3.0F, 0x1p127F}) {
      for (const bool left : {false, true}) {
        ASSERT_TRUE(eval_f_with_constant(AluBinaryOp::DivF, x, c, left, out));
        for (size_t i = 0; i < x.size(); ++i) {
          const float expected = eval_f(AluBinaryOp::DivF, left ? c : x[i], left ? x[i] : c).value();
          ASSERT_EQ(bits(out[i]), bits(expected)) << std::hex << edge << " with " << bits(c) << " " << left;
        }
      }
      // The same divisor as a full array goes through the two-array entry, which must agree with
      // the scalar kind as well.
      const std::vector<float> divisors(x.size(), c);
      ASSERT_TRUE(eval_f_elementwise(AluBinaryOp::DivF, x, divisors, out));
      for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(bits(out[i]), bits(eval_f(AluBinaryOp::DivF, x[i], c).value())) << std::hex << edge;
      }
    }
  }
}

// Row constants: each row of the array with its own constant (a -0 one among them), on either
// side, for lane kinds and others alike.
TEST(FloatAlu, RowConstantsTakeOneConstantPerRow) {
  const std::vector<float> constants{2.0F, -0.5F, 3.0F, -0.0F};
  // Four rows of eleven, one row per constant; eleven leaves three elements over after a group of
  // eight.
  std::vector<float> x(4 * 11);
  // The values run from -2.5 to 3.5 in steps of one and are never zero, so dividing by the -0 row
  // gives signed infinities. Element 33 is 2.5 and must give -inf, which shows that the constant's
  // sign was kept.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) - 2.5F;
  for (const AluBinaryOp op : {AluBinaryOp::DivF, AluBinaryOp::SubF, AluBinaryOp::MaxF}) {
    for (const bool left : {false, true}) {
      std::vector<float> out(x.size());
      ASSERT_TRUE(eval_f_with_row_constants(op, x, constants, left, out));
      for (size_t i = 0; i < x.size(); ++i) {
        const float c = constants[i / 11];
        EXPECT_EQ(bits(out[i]), bits(eval_f(op, left ? c : x[i], left ? x[i] : c).value()))
            << fmt::format("{:?} at {}, constant on the left: {}", op, i, left);
      }
    }
  }
}

// Shift counts use only their low five bits: a count of 32 shifts by 0, -1 by 31, and 33 by 1.
// Plain kinds wrap, so kMax + 1 is kMin and 65536 x 65536 is 0, while the Sat kinds clamp: 3
// shifted left by 30 gives kMax, and -2 shifted by 30 fits exactly as kMin.
TEST(IntegerAlu, WrappingSaturatingShiftsAndFixedPoint) {
  using B = AluBinaryOp;
  // MulFxp divides the full product by 2^31 and rounds halves upwards: 2^30 x 1 is 0.5 and gives
  // 1, -2^30 x 1 is -0.5 and gives 0. Only kMin x kMin, exactly 2^31, needs clamping to kMax.
  // ArithRightShiftRound rounds halves away from zero instead: 5 shifted by 1 is 2.5 and gives 3,
  // -5 gives -3.
  const struct {
    B op;
    // AbsMinI and AbsMaxI also take the sign of the first operand. With 1 and kMin the larger
    // magnitude is 2^31, which has no positive int32_t and becomes kMax; with -1 it is exactly
    // kMin. The bitwise kinds do not flush: a NaN with its lowest bit set keeps that bit.
    int32_t a, b, expected;
  } cases[] = {
      {B::AddFxpSat, kMax, 1, kMax},
      {B::AddFxpSat, kMin, -1, kMin},
      {B::AddFxp, kMax, 1, kMin},
      {B::SubFxpSat, 0, kMin, kMax},
      {B::SubFxpSat, kMin, 1, kMin},
      {B::SubFxp, kMin, 1, kMax},
      {B::LeftShift, 1, 31, kMin},
      {B::LeftShift, 1, 32, 1},
      {B::LogicRightShift, -1, 28, 15},
      {B::ArithRightShift, -1, 28, -1},
      {B::LeftShift, 1, -1, kMin},
      {B::LeftShiftSat, 1, 31, kMax},
      {B::LeftShiftSat, -1, 31, kMin},
      {B::LeftShiftSat, 0, 31, 0},
      {B::LeftShiftSat, 3, 30, kMax},
      {B::LeftShiftSat, -2, 30, kMin},
      {B::LeftShiftSat, 1, 33, 2},
      {B::MulFxp, 1 << 30, 1 << 30, 1 << 29},
      {B::MulFxp, 1 << 30, 1, 1},
      {B::MulFxp, -(1 << 30), 1, 0},
      {B::MulFxp, kMin, 1, -1},
      {B::MulFxp, kMin, kMax, -kMax},
      {B::MulFxp, kMax, kMax, kMax - 1},
      {B::MulFxp, kMin, kMin, kMax},
      {B::MulInt, 65536, 65536, 0},
      {B::ArithRightShiftRound, 5, 1, 3},
      {B::ArithRightShiftRound, -5, 1, -3},
      {B::ArithRightShiftRound, -4, 1, -2},
      {B::ArithRightShiftRound, 6, 2, 2},
      {B::ArithRightShiftRound, -6, 2, -2},
      {B::ArithRightShiftRound, 7, 0, 7},
      {B::ArithRightShiftRound, 7, 32, 7},
      {B::ArithRightShiftRound, -1, 31, 0},
      {B::ArithRightShiftRound, kMax, 31, 1},
      {B::ArithRightShiftRound, kMin, 31, -1},
      {B::AbsMinI, -7, 3, -3},
      {B::AbsMinI, 7, -3, 3},
      {B::AbsMinI, kMin, kMin, kMin},
      {B::AbsMinI, 5, kMin, 5},
      {B::AbsMinI, kMin, 5, -5},
      {B::AbsMaxI, 0, -9, 0},
      {B::AbsMaxI, 1, kMin, kMax},
      {B::AbsMaxI, -1, kMin, kMin},
      {B::AbsMaxI, -2, 3, -3},
      {B::AbsMaxI, 2, -3, 3},
      {B::MinI, -1, 1, -1},
      {B::MaxI, -1, 1, 1},
      {B::BitXorF, static_cast<int32_t>(bits(1.0F)), static_cast<int32_t>(bits(-1.0F)), kMin},
      {B::BitAndF, static_cast<int32_t>(kNan | 1), -1, static_cast<int32_t>(kNan | 1)},
      {B::BitOrI, 12, 3, 15},
      {B::BitAndI, 12, 6, 4},
      {B::BitXorI, 12, 6, 10},
  };
  for (const auto& [op, a, b, expected] : cases) {
    EXPECT_EQ(eval_i(op, a, b).value(), expected) << fmt::format("{:?} {} {}", op, a, b);
  }
  EXPECT_EQ(eval_i(B::DivF, 1, 1).error().message(), "/ not supported for i32");
  EXPECT_EQ(eval_i(B::MinF, 1, 1).error().message(), "min_f not supported for i32");
}

// The last argument of eval says how the words are read: true as f32, false as i32. A kind that
// does not fit that reading is an error, as AddF is on i32 words and MaxI on f32 words.
TEST(ReduceAlu, StepsAndFolds) {
  using L = LocalReduceOp;
  using G = GlobalReduceOp;
  EXPECT_EQ(eval(L::LocalReduceMaxF, 0x80000000, 0, true).value(), 0U);
  EXPECT_EQ(eval(L::LocalReduceAddFxpSat, kMax, 1, false).value(), static_cast<uint32_t>(kMax));
  EXPECT_EQ(eval(L::LocalReduceMinI, static_cast<uint32_t>(-5), 3, false).value(), static_cast<uint32_t>(-5));
  EXPECT_EQ(eval(G::GlobalReduceAddFxp, kMax, 1, false).value(), static_cast<uint32_t>(kMin));
  EXPECT_EQ(eval(G::GlobalReduceMaskMulF, 0, kInf, true).value(), 0U);
  EXPECT_EQ(eval(G::GlobalReduceMulF, bits(2.0F), bits(3.0F), true).value(), bits(6.0F));
  EXPECT_EQ(eval(L::LocalReduceAddF, 1, 1, false).error().message(), "not supported for i32");
  EXPECT_EQ(eval(G::GlobalReduceMaxI, 1, 1, true).error().message(), "not supported for f32");
  EXPECT_EQ(eval_f(L::LocalReduceMinI, 1, 1).error().message(), "not supported for f32");

  // The fold clamps once at the end; single steps saturate each time.
  EXPECT_EQ(fold_i32(L::LocalReduceAddFxpSat, 0, {kMax, 1, -1}).value(), kMax);
  // Step by step, kMax + 1 stays at kMax and adding -1 then gives kMax - 1. The fold above reaches
  // kMax because its exact sum, kMax + 1 - 1, already fits.
  uint32_t acc = 0;
  for (const int32_t v : {kMax, 1, -1}) {
    acc = eval(L::LocalReduceAddFxpSat, acc, static_cast<uint32_t>(v), false).value();
  }
  EXPECT_EQ(static_cast<int32_t>(acc), kMax - 1);
  EXPECT_EQ(fold_i32(L::LocalReduceMinI, 0, {3, kMin, 7}).value(), kMin);
  // With no elements the start value is returned and the kind is not refused; the next check gives
  // one element and gets the error.
  EXPECT_EQ(fold_i32(L::LocalReduceAddF, 5, {}).value(), 5);
  EXPECT_EQ(fold_i32(L::LocalReduceAddF, 5, {1}).error().message(), "not supported for i64");

  // The NaN in the middle must survive the later 3.0, so the maximum is a NaN and not 3.0.
  EXPECT_EQ(bits(fold_f32(L::LocalReduceMaxF, {1.0F, f(kNan), 3.0F}, -std::numeric_limits<float>::infinity()).value()),
            kNan);
  // An empty fold hands back the start value bit for bit: this NaN is not turned into kNan, and
  // the integer kind is not refused.
  EXPECT_EQ(bits(fold_f32(L::LocalReduceMaxI, {}, f(0xFFC00001)).value()), 0xFFC00001U);
  // The start value takes part in the sum: 0.5 + 1.0 + 2.0 = 3.5.
  EXPECT_EQ(fold_f32(L::LocalReduceAddF, {1.0F, 2.0F}, 0.5F).value(), 3.5F);
  EXPECT_EQ(fold_f32(L::LocalReduceMinI, {1.0F}, 0.5F).error().message(), "not supported for f32");
}

}  // namespace
}  // namespace vector_ops_common
