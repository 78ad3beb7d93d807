// The alignment of terms to their group's exponent and the normalisation of group sums.
#include "npu-virtual-platform/fixed_point_adder.h"

#include <gtest/gtest.h>

namespace npu_virtual_platform {
namespace {

using M = FxpShiftRoundingMode;

TEST(FixedPointAdder, AlignmentRoundsQuotientsByMode) {
  // 5 x 2^14 >> 15 = 2.5; 5 x 2^14 >> 45 lies beyond the cut-off.
  const struct {
    M mode;
    bool negative;
    uint32_t distance;
    AlignedTerm expected;
  } cases[] = {
      {M::AwayFromZero, false, 15, {3, false}},    {M::AwayFromZero, true, 15, {-3, false}},
      {M::ToNearestEven, false, 15, {2, false}},   {M::ToNearestEven, true, 15, {-2, false}},
      {M::KeepSticky, false, 15, {2, true}},       {M::KeepSticky, true, 15, {-3, true}},
      {M::AwayFromZero, true, 45, {0, false}},     {M::ToNearestEven, true, 45, {0, false}},
      {M::KeepSticky, false, 45, {0, true}},       {M::KeepSticky, true, 45, {-1, true}},
      {M::KeepSticky, true, 0, {-5 << 14, false}},
  };
  for (const auto& [mode, negative, distance, expected] : cases) {
    EXPECT_EQ(align_term(negative, 5, distance, kMacAdderRow, mode), expected)
        << static_cast<int>(mode) << " " << negative << " " << distance;
  }
  // 3.5 rounds up to even 4 as well; 7 x 2^14 >> 16 = 1.75 rounds to 2 in every nearest mode.
  EXPECT_EQ(align_term(false, 7, 15, kMacAdderRow, M::ToNearestEven).value, 4);
  EXPECT_EQ(align_term(false, 7, 16, kMacAdderRow, M::ToNearestEven).value, 2);
}

TEST(FixedPointAdder, RoundToNearestEvenIncrementTable) {
  for (unsigned index = 0; index < 16; ++index) {
    const unsigned expected = (index >= 5 && index <= 7) || index >= 12 ? 1 : 0;
    EXPECT_EQ(rne_increment(index & 8, index & 4, index & 2, index & 1), expected) << index;
  }
}

TEST(FixedPointAdder, Normalisation) {
  constexpr int64_t kOne = int64_t{1} << 28;  // one E4M3 product 1.0 x 1.0, exponent sum 14
  const struct {
    int64_t sum;
    bool sticky;
    uint32_t max_exponent;
    int32_t constant;
    uint32_t expected;
  } cases[] = {
      {kOne, false, 14, 148, 0x3F800000},
      {-kOne, false, 14, 148, 0xBF800000},
      {kOne, false, 0, 148, 0x38800000},
      {0, false, 14, 148, 0x00000000},
      {-1, true, 40, 148, 0x80000000},                   // magnitude 0: the sign of S alone
      {kOne, false, 128, -92, 0x00800000},               // biased exponent 1
      {-kOne, false, 127, -92, 0x80000000},              // biased exponent 0 flushes to the signed zero
      {kOne, false, 141, 148, 0x7F000000},               // biased exponent 254
      {-kOne, false, 142, 148, 0xFF800000},              // 255 overflows to the signed infinity
      {-((kOne << 1) - 1), false, 14, 148, 0xC0000000},  // 0xFFFFFF rounds up and carries
      {kOne + 0x30, false, 14, 148, 0x3F800002},         // a tie on an odd significand rounds up
      {kOne + 0x10, false, 14, 148, 0x3F800000},         // a tie on an even one stays
      {kOne + 0x10, true, 14, 148, 0x3F800001},          // ... unless the sticky flag is set
      {kOne + 0x18, false, 14, 148, 0x3F800001},         // above the tie
  };
  for (const auto& [sum, sticky, max_exponent, constant, expected] : cases) {
    EXPECT_EQ(normalise_group(sum, sticky, max_exponent, kMacAdderRow, constant), expected)
        << sum << " " << sticky << " " << max_exponent;
  }
  // A negative sum of -3 with its sticky flag is magnitude 2 below a sticky bit.
  EXPECT_EQ(normalise_group(-3, true, 200, kVectorEngineAdderRow, 38), 0x80000000U | (200U - 62 + 38) << 23);
}

}  // namespace
}  // namespace npu_virtual_platform
