// The ALU's unary float operations and its untyped binary entry.
#include "vector-ops-common/alu_unary.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "vector_ops_common_test_support.h"

namespace vector_ops_common {
namespace {

using U = AluUnaryOp;
using ops_test::bits;
// The one NaN pattern expected from the flushing operations. Results are compared as bit patterns,
// since a NaN is unequal to itself as a float.
constexpr uint32_t kQuietNan = 0x7FC00000;

float from_bits(uint32_t w) { return std::bit_cast<float>(w); }
// Works on bit patterns at both ends, so NaN payloads and the sign of zero take part in the
// comparison.
uint32_t unary(U op, uint32_t x) { return bits(eval_f32(op, from_bits(x))); }

TEST(UnaryAlu, NaNsFlushedExceptByNegation) {
  // A quiet NaN with a payload, a negative quiet NaN, and a signalling NaN whose top mantissa bit
  // is clear.
  for (const uint32_t nan : {0x7FC00001U, 0xFFC12345U, 0x7F800001U}) {
    // Negation flips only the sign bit and keeps the payload: 0x7FC00001 becomes 0xFFC00001.
    EXPECT_EQ(unary(U::NegF, nan), nan ^ 0x80000000U);
    for (const U op : {U::Exp, U::NegExp, U::Sqrt, U::Tanh, U::Sigmoid, U::Erf, U::Log, U::Sin, U::Cos}) {
      EXPECT_EQ(unary(op, nan), kQuietNan) << static_cast<int>(op);
    }
  }
  // NegF does not flush a subnormal.
  EXPECT_EQ(unary(U::NegF, 0x00000001), 0x80000001U);
}

TEST(UnaryAlu, OperationsOnFlushedValues) {
  // Sine and cosine give NaN outside a bounded range. 0x40C90FDB is two pi rounded to a float and
  // is already refused, while the next float down, 0x40C90FDA, is still computed. The sine and
  // tanh rows demand the same bits as the host's float functions.
  const struct {
    U op;
    uint32_t x, expected;
  } cases[] = {
      {U::Exp, 0x00000001, bits(1.0F)},  // a subnormal counts as +0
      {U::Exp, bits(-104.0F), 0},        // a subnormal result becomes +0
      {U::NegExp, bits(0.0F), bits(1.0F)},
      {U::Sqrt, bits(4.0F), bits(2.0F)},
      {U::Sqrt, bits(-1.0F), kQuietNan},
      {U::Sigmoid, bits(0.0F), bits(0.5F)},
      {U::Log, bits(1.0F), 0},
      {U::Sin, 0x40C90FDB, kQuietNan},
      {U::Cos, bits(-7.0F), kQuietNan},
      {U::Sin, 0x40C90FDA, bits(std::sin(from_bits(0x40C90FDA)))},
      {U::Tanh, bits(0.5F), bits(std::tanh(0.5F))},
  };
  for (const auto& c : cases) EXPECT_EQ(unary(c.op, c.x), c.expected) << static_cast<int>(c.op) << " " << c.x;
}

TEST(UnaryAlu, ArrayFormEqualsTheScalarForm) {
  // The inputs include a subnormal (1.0e-40), a NaN, and 88, whose exponential of about 1.65e38
  // still fits a float.
  const std::vector<float> x = {-3.0F, -0.5F, 0.0F, 1.0e-40F, 0.75F, 2.0F, 88.0F, from_bits(0xFFC00001)};
  for (const U op : {U::Exp, U::NegExp, U::Sqrt, U::Tanh, U::Sigmoid, U::Erf, U::Log, U::Sin, U::Cos, U::NegF}) {
    std::vector<float> out(x.size());
    eval_f32_elementwise(op, x, out);
    // Compares bits because the NaN results would fail a float comparison even when both forms
    // agree.
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(bits(out[i]), bits(eval_f32(op, x[i])));
  }
}

TEST(UntypedAlu, ReadsTheWordsAsTheKindDemands) {
  // The same kind of raw word is read in two ways: here 1.0 + 2.0 gives the bits of 3.0, while
  // AddFxp on the next line adds 1 and 2 as integers.
  EXPECT_EQ(eval_untyped(AluBinaryOp::AddF, 0x3F800000, 0x40000000).value(), 0x40400000U);
  EXPECT_EQ(eval_untyped(AluBinaryOp::AddFxp, 1, 2).value(), 3U);
  EXPECT_EQ(eval_untyped(AluBinaryOp::BitAndF, 0xFFFF0000, 0x3F800000).value(), 0x3F800000U);
  // The integer 0 - 1 is -1, whose word is all ones.
  EXPECT_EQ(eval_untyped(AluBinaryOp::SubFxp, 0, 1).value(), 0xFFFFFFFFU);
}

TEST(FmaAlu, MaskedFormIgnoresTheOtherFactorOfAZero) {
  const float inf = from_bits(0x7F800000);
  // Zero times infinity is NaN in ordinary float arithmetic, so FmaF returns the quiet NaN. The
  // masked form takes that product as zero and returns the addend 2.0. In the rounding row the
  // exact result is 2^-11 + 2^-24, which is 2^-11 * (1 + 2^-13), or 0x3A000400.
  const struct {
    AluTernaryOp op;
    float a, b, c;
    uint32_t expected;
  } cases[] = {
      {AluTernaryOp::MaskFmaF, 0.0F, inf, 2.0F, bits(2.0F)},
      {AluTernaryOp::FmaF, 0.0F, inf, 2.0F, kQuietNan},
      {AluTernaryOp::MaskFmaF, from_bits(0x00000001), inf, 2.0F, bits(2.0F)},  // a subnormal factor is a zero
      {AluTernaryOp::FmaF, 3.0F, 4.0F, 5.0F, bits(17.0F)},
      // Rounded once: (1 + 2^-12) squared less 1 keeps the 2^-24 term that two roundings lose.
      {AluTernaryOp::FmaF, from_bits(0x3F800800), from_bits(0x3F800800), -1.0F, 0x3A000400},
      {AluTernaryOp::FmaF, 1.0e-20F, 1.0e-20F, 0.0F, 0},  // a subnormal result becomes +0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits(eval_f32(c.op, c.a, c.b, c.c)), c.expected) << static_cast<int>(c.op) << " " << c.a;
  }
}

TEST(FloatAluWithConstant, KeepsTheOperandOrder) {
  const std::vector<float> x = {5.0F};
  std::vector<float> out(1);
  // The flag puts the constant on the left: true computes 1 - 5 = -4, and false computes 5 - 1 =
  // 4.
  ASSERT_TRUE(eval_f_with_constant(AluBinaryOp::SubF, x, 1.0F, true, out));
  EXPECT_EQ(out[0], -4.0F);
  ASSERT_TRUE(eval_f_with_constant(AluBinaryOp::SubF, x, 1.0F, false, out));
  EXPECT_EQ(out[0], 4.0F);
  // An integer kind is refused with an error that carries the kind's printed text.
  EXPECT_EQ(eval_f_with_constant(AluBinaryOp::MinI, x, 1.0F, false, out).error().message(),
            "min_i not supported for f32");
}

TEST(IntegerAluArrays, EqualTheScalarFormForEveryKind) {
  const std::vector<int32_t> a = {ops_test::kMin, -7, -1, 0, 3, 1 << 30, ops_test::kMax};
  // The second operands -1, 33 and -2 lie outside 0 to 31, so the shift kinds are also compared at
  // counts beyond the word width.
  const std::vector<int32_t> b = {-1, 5, 33, 0, -2, 2, 1};
  for (size_t k = 0; k < 30; ++k) {
    const auto op = static_cast<AluBinaryOp>(k);
    std::vector<int32_t> pairs(a.size());
    std::vector<int32_t> left(a.size());
    const auto refused = eval_i_elementwise(op, a, b, pairs);
    // The array form must accept exactly the kinds the scalar form accepts, probed here with two
    // zeros. The variable holds a value when the kind was accepted.
    ASSERT_EQ(refused.has_value(), eval_i(op, 0, 0).has_value()) << k;
    // Kinds without an integer form end here, since the value() calls below need a result.
    if (!refused) continue;
    // The constant 9 is the left operand, so each element is compared with eval_i(op, 9, a[i]) and
    // swapped operands would show in subtraction and shifts.
    ASSERT_TRUE(eval_i_with_constant(op, a, 9, true, left));
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(pairs[i], eval_i(op, a[i], b[i]).value()) << k << " " << i;
      EXPECT_EQ(left[i], eval_i(op, 9, a[i]).value()) << k << " " << i;
    }
  }
}

}  // namespace
}  // namespace vector_ops_common
