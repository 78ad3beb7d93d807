/*
 * Pins the exact bits produced when f32 and f64 values are narrowed to 8-bit and 16-bit floats and
 * widened back. The tables sit on the edges where formats differ: rounding ties, the largest
 * finite value, subnormals, signed zero and NaN. The conversions follow different rules for
 * overflow, subnormals and NaN signs, so one cannot replace another. Results are compared as bits
 * where value equality would hide a sign or could not match a NaN.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"

namespace npu_ir_common {
namespace {

constexpr float kFloatInf = std::numeric_limits<float>::infinity();
const float kFloatNaN = std::numeric_limits<float>::quiet_NaN();
// The sign and a payload bit are both set, so a result of the standard positive NaN shows that
// both were dropped.
const float kNegativeNaN = std::bit_cast<float>(0xFFC00001U);

struct Narrowing8 {
  float input;
  uint8_t expected;
};

// The largest finite value is 448 (0x7E) and the next code is NaN, so larger inputs and infinity
// clamp to 0x7E. The smallest step is 2^-9: 1.5 and 2.5 steps are ties and both go to the even
// code 2, while 7.5 steps round up to 8, which is already the first normal number.
TEST(Float8, E4m3EncodingRoundsToNearestEvenAndSaturates) {
  const Narrowing8 cases[] = {
      {448.0F, 0x7E},
      {464.0F, 0x7E},
      {1.0e30F, 0x7E},
      {kFloatInf, 0x7E},
      {-kFloatInf, 0xFE},
      {384.0F, 0x7C},
      {0x1p-10F, 0x00},
      {-0x1p-10F, 0x80},
      {1.5F * 0x1p-9F, 0x02},
      {2.5F * 0x1p-9F, 0x02},
      {7.5F * 0x1p-9F, 0x08},
      {1.0625F, 0x38},
      {-0.0F, 0x80},
      {kFloatNaN, 0x7F},
      {kNegativeNaN, 0x7F},
      {-1.0e-30F, 0x80},
      {std::bit_cast<float>(0x3A800001U), 0x01},  // just above 2^-10
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(f32_to_f8_e4m3(input), expected) << std::hexfloat << input;
  }
}

// 61440 lies halfway between the largest finite value, 57344, and the next power of two, 65536.
// From there on the result is infinity, while 61439 still rounds down.
TEST(Float8, E5m2EncodingOverflowsToInfinityFrom61440) {
  const Narrowing8 cases[] = {
      {57344.0F, 0x7B},  {61439.0F, 0x7B},        {61440.0F, 0x7C},  {-61440.0F, 0xFC},
      {kFloatInf, 0x7C}, {-kFloatInf, 0xFC},      {kFloatNaN, 0x7E}, {kNegativeNaN, 0x7E},
      {0x1p-17F, 0x00},  {3.0F * 0x1p-17F, 0x02}, {0x1p-16F, 0x01},  {-0.0F, 0x80},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(f32_to_f8_e5m2(input), expected) << std::hexfloat << input;
  }
}

TEST(Float8, DecodingIsExactAndNaNIsPositiveQuiet) {
  EXPECT_EQ(f8_e4m3_to_f32(0x7E), 448.0F);
  EXPECT_EQ(f8_e4m3_to_f32(0x01), 0x1p-9F);
  EXPECT_EQ(f8_e4m3_to_f32(0x07), 7.0F * 0x1p-9F);
  EXPECT_EQ(f8_e4m3_to_f32(0x08), 0x1p-6F);
  EXPECT_EQ(f8_e5m2_to_f32(0x7B), 57344.0F);
  EXPECT_EQ(f8_e5m2_to_f32(0x01), 0x1p-16F);
  EXPECT_EQ(f8_e5m2_to_f32(0xFC), -kFloatInf);
  // Compared as bits because -0.0 equals 0.0 as a value.
  EXPECT_EQ(std::bit_cast<uint32_t>(f8_e4m3_to_f32(0x80)), 0x80000000U);
  EXPECT_EQ(std::bit_cast<uint32_t>(f8_e4m3_to_f32(0xFF)), 0x7FC00000U);
  EXPECT_EQ(std::bit_cast<uint32_t>(f8_e5m2_to_f32(0xFD)), 0x7FC00000U);
  EXPECT_EQ(f8_e4m3_to_bf16(0x38), 0x3F80);
  EXPECT_EQ(f8_e5m2_to_bf16(0xFC), 0xFF80);
  EXPECT_EQ(f8_e5m2_to_f64(0x7B), 57344.0);
  // Every finite code survives a round trip through f32.
  for (int code = 0; code < 256; ++code) {
    const auto byte = static_cast<uint8_t>(code);
    // NaN codes are left out because they do not return to themselves: 0xFF decodes to the
    // positive NaN, which encodes as 0x7F.
    if (!std::isnan(f8_e4m3_to_f32(byte))) {
      EXPECT_EQ(f32_to_f8_e4m3(f8_e4m3_to_f32(byte)), byte);
    }
    if (!std::isnan(f8_e5m2_to_f32(byte))) {
      EXPECT_EQ(f32_to_f8_e5m2(f8_e5m2_to_f32(byte)), byte);
    }
  }
}

TEST(Float8, F64EntryPointsRoundToF32First) {
  // Just above the tie between 1.0 and 1.125: the f32 rounding lands on the tie itself.
  EXPECT_EQ(f64_to_f8_e4m3(1.0625 + 0x1p-40), 0x38);
  // 1e300 exceeds the f32 range, so it is already infinity when it reaches the 8-bit step.
  EXPECT_EQ(f64_to_f8_e5m2(1e300), 0x7C);
}

// Comparing bytes would give other answers: a NaN differs from itself, and 0x00 equals 0x80
// because both decode to zero.
TEST(Float8, EqualityComparesDecodedValues) {
  EXPECT_FALSE(f8_e4m3_eq(0x7F, 0x7F));
  EXPECT_TRUE(f8_e4m3_eq(0x00, 0x80));
  EXPECT_TRUE(f8_e5m2_eq(0x3C, 0x3C));
  EXPECT_TRUE(f8_e5m2_is_infinite(0x7C));
  EXPECT_TRUE(f8_e5m2_is_infinite(0xFC));
  EXPECT_FALSE(f8_e5m2_is_infinite(0x7D));
  EXPECT_FALSE(f8_e5m2_is_infinite(0x7B));
}

TEST(Float8, PrintsTheDecodedValue) {
  EXPECT_EQ(fmt::format("{}", f8_e4::from_bits(0x38)), "1");
  EXPECT_EQ(fmt::format("{:?}", f8_e4::from_bits(0x38)), "1.0");
  EXPECT_EQ(fmt::format("{}", f8_e4::from_bits(0xFF)), "NaN");
  EXPECT_EQ(fmt::format("{}", f8_e5::from_bits(0xFC)), "-inf");
  // The code stands for 2^-16, or 0.0000152587890625; the print stops at the digits needed to
  // identify the f32.
  EXPECT_EQ(fmt::format("{}", f8_e5::from_bits(0x01)), "0.000015258789");
}

struct Narrowing16 {
  float input;
  uint16_t expected;
};

// Finite values beyond the range clamp to the largest finite code, while a true infinity stays
// infinite. Subnormal f32 inputs become a zero of the same sign: 0x807FFFFF, the largest of them,
// would otherwise round to 0x8080.
TEST(Bfloat16, SaturatingNarrowing) {
  const Narrowing16 cases[] = {
      {3.4028235e38F, 0x7F7F},
      {-3.4028235e38F, 0xFF7F},
      {kFloatInf, 0x7F80},
      {-kFloatInf, 0xFF80},
      {std::numeric_limits<float>::denorm_min(), 0x0000},
      {-std::numeric_limits<float>::denorm_min(), 0x8000},
      {std::bit_cast<float>(0x807FFFFFU), 0x8000},
      {1.00390625F, 0x3F80},                        // halfway, even kept bit
      {std::bit_cast<float>(0x3F818000U), 0x3F82},  // halfway, odd kept bit
      {std::bit_cast<float>(0x3F808001U), 0x3F81},  // above halfway
      {std::numeric_limits<float>::min(), 0x0080},
      {kNegativeNaN, 0x7FC0},
      {std::bit_cast<float>(0x7F800001U), 0x7FC0},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(f32_to_bf16_saturating(input).bits, expected) << std::hexfloat << input;
  }
}

TEST(Bfloat16, QuantizeRoundsToF32First) {
  // 1.0e39 is too large for f32 and turns into infinity first, so the clamp for finite values does
  // not apply. 3.4e38 still fits in f32 and is clamped to 0x7F7F.
  EXPECT_EQ(quantize_bf16(1.0e39).bits, 0x7F80);
  EXPECT_EQ(quantize_bf16(-1.0e39).bits, 0xFF80);
  EXPECT_EQ(f64_to_bf16_saturating(3.4e38).bits, 0x7F7F);
  // This value is subnormal in f32, so it ends as negative zero.
  EXPECT_EQ(f64_to_bf16_saturating(-1.0e-39).bits, 0x8000);
  EXPECT_EQ(f64_to_bf16_saturating(std::nan("")).bits, 0x7FC0);
}

// 65520 is halfway between the largest finite value, 65504, and 65536, and goes to infinity.
// Subnormal results are kept here: 2^-24 is code 1, the tie at 2^-25 goes to 0 and the next f32
// above it goes to 1.
TEST(Float16, NarrowingIsIeeeNearestEven) {
  const Narrowing16 cases[] = {
      {1.0F, 0x3C00},
      {65504.0F, 0x7BFF},
      {65519.0F, 0x7BFF},
      {65520.0F, 0x7C00},
      {-kFloatInf, 0xFC00},
      {0x1p-24F, 0x0001},
      {0x1p-25F, 0x0000},
      {std::bit_cast<float>(0x33000001U), 0x0001},
      {1.5F * 0x1p-24F, 0x0002},
      {0x1p-14F, 0x0400},
      {-0.0F, 0x8000},
      {kFloatNaN, 0x7E00},
      {kNegativeNaN, 0x7E00},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(f32_to_f16(input).bits, expected) << std::hexfloat << input;
  }
  EXPECT_EQ(std::bit_cast<uint32_t>(f16_to_f32(f16::from_bits(0xFE01))), 0x7FC00000U);
  EXPECT_EQ(f16_to_f32(f16::from_bits(0x0001)), 0x1p-24F);
  EXPECT_EQ(f16_to_f32(f16::from_bits(0xFC00)), -kFloatInf);
}

TEST(Float16, QuantizeRoundsOnceFromF64) {
  // 1 + 2^-11 is the tie between 1 and 1 + 2^-10; a little more rounds up, as a narrowing
  // through f32 would not.
  EXPECT_EQ(quantize_f16(1.0 + 0x1p-11 + 0x1p-40).bits, 0x3C01);
  EXPECT_EQ(quantize_f16(1.0 + 0x1p-11).bits, 0x3C00);
  EXPECT_EQ(quantize_f16(1.0e10).bits, 0x7C00);
  EXPECT_EQ(quantize_f16(0x1p-25).bits, 0x0000);
  // The sign of a NaN survives this conversion, whereas f32_to_f16 returns 0x7E00 for a negative
  // NaN.
  EXPECT_EQ(quantize_f16(-std::numeric_limits<double>::quiet_NaN()).bits, 0xFE00);
}

TEST(HalfWidening, KeepsNaNSignAndPayload) {
  // The 7 fraction bits move to the top of the 52-bit fraction: 0x41 shifted left by 45 gives
  // 0x8200000000000. The next input lacks the quiet bit, and the result has it set beside the
  // payload.
  EXPECT_EQ(std::bit_cast<uint64_t>(widen_bf16_to_f64(bf16::from_bits(0xFFC1))), 0xFFF8200000000000U);
  EXPECT_EQ(std::bit_cast<uint64_t>(widen_bf16_to_f64(bf16::from_bits(0x7F81))), 0x7FF8200000000000U);
  EXPECT_EQ(std::bit_cast<uint64_t>(widen_f16_to_f64(f16::from_bits(0xFE01))), 0xFFF8040000000000U);
  // Widening keeps subnormals exactly, unlike the saturating narrowing, which flushes them.
  EXPECT_EQ(widen_bf16_to_f64(bf16::from_bits(0x0001)), 0x1p-133);
  EXPECT_EQ(widen_f16_to_f64(f16::from_bits(0x8001)), -0x1p-24);
  EXPECT_EQ(widen_f16_to_f64(f16::from_bits(0x7C00)), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace npu_ir_common
