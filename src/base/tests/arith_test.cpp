/*
 * Checks the checked, wrapping, saturating and strict integer operations, rounding-up division and
 * two kinds of casts at the edges of the integer ranges. The typed tests run one body for each
 * listed integer type, taking limits and width from the fixture and branching at compile time
 * where signed and unsigned results differ. Failures reported as an empty optional are compared
 * with a shared constant, while those that stop go through a helper that catches the panic and
 * compares its text. Plain tests with literal values follow for mixed signedness and for
 * floating-point boundaries. The tests share no mutable state, so their order does not matter.
 */
#include "base/arith.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace base {
namespace {

template <class T>
class ArithTest : public ::testing::Test {
 protected:
  static constexpr T kMin = std::numeric_limits<T>::min();
  static constexpr T kMax = std::numeric_limits<T>::max();
  static constexpr bool is_signed = std::is_signed_v<T>;
  // Width in bits: the smallest shift count that must be refused, so bits - 1 is the largest valid
  // one.
  static constexpr std::uint32_t bits = sizeof(T) * 8;
};

using IntegerTypes = ::testing::Types<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                                    std::int64_t, std::uint64_t>;
TYPED_TEST_SUITE(ArithTest, IntegerTypes);

constexpr std::nullopt_t none = std::nullopt;

// Runs the operation and requires a Panic with exactly this text. Returning normally is a failure
// too, since otherwise a missing check would pass unnoticed. Both failures are non-fatal, so later
// expectations still run; an exception of another type is not caught here.
template <class Operation>
void expect_panic(Operation operation, std::string_view message) {
  try {
    operation();
    ADD_FAILURE() << "expected a panic: " << message;
  } catch (const Panic& panic) {
    EXPECT_EQ(panic.message(), message);
  }
}

TYPED_TEST(ArithTest, CheckedAtTheLimits) {
  using T = TypeParam;
  constexpr T min = TestFixture::kMin, max = TestFixture::kMax;
  EXPECT_EQ(checked_add<T>(max - 1, 1), max);
  EXPECT_EQ(checked_add<T>(max, 1), none);
  EXPECT_EQ(checked_sub<T>(min + 1, 1), min);
  EXPECT_EQ(checked_sub<T>(min, 1), none);
  // The maximum is odd, so halving drops one: for int8_t 127 / 2 * 2 is 126. The next case starts
  // one higher, and 64 * 2 = 128 no longer fits.
  EXPECT_EQ(checked_mul<T>(max / 2, 2), max - 1);
  EXPECT_EQ(checked_mul<T>(max / 2 + 1, 2), none);
  EXPECT_EQ(checked_div<T>(max, 0), none);
  EXPECT_EQ(checked_rem<T>(max, 0), none);
  EXPECT_EQ(checked_div<T>(max, max), T(1));
  EXPECT_EQ(checked_rem<T>(max, 2), T(1));
  EXPECT_EQ(checked_neg<T>(0), T(0));
  // A bit moved into the sign position is not an overflow: for int8_t, 1 shifted by 7 gives -128.
  // What makes a shift fail is the count reaching the width, not the bits lost.
  EXPECT_EQ(checked_shl<T>(1, TestFixture::bits - 1), T(T(1) << (TestFixture::bits - 1)));
  // The bit pattern 1...10, which is -2 for signed types.
  EXPECT_EQ(checked_shl<T>(max, 1), static_cast<T>(-2));
  EXPECT_EQ(checked_shl<T>(1, TestFixture::bits), none);
  EXPECT_EQ(checked_shr<T>(max, TestFixture::bits - 1), T(TestFixture::is_signed ? 0 : 1));
  EXPECT_EQ(checked_shr<T>(1, TestFixture::bits), none);
  if constexpr (TestFixture::is_signed) {
    // The negative range is one longer than the positive: for int8_t, -128 * -1 would be 128.
    // Division and negation of the minimum fail for the same reason.
    EXPECT_EQ(checked_mul<T>(min, -1), none);
    EXPECT_EQ(checked_mul<T>(-1, max), min + 1);
    EXPECT_EQ(checked_div<T>(min, -1), none);
    // The mathematical remainder is 0, yet this must be empty because the matching quotient does
    // not fit.
    EXPECT_EQ(checked_rem<T>(min, -1), none);
    EXPECT_EQ(checked_div<T>(min + 1, -1), max);
    // The remainder takes the sign of the dividend: -7 = -3 * 2 - 1.
    EXPECT_EQ(checked_rem<T>(-7, 2), T(-1));
    EXPECT_EQ(checked_neg<T>(min), none);
    EXPECT_EQ(checked_neg<T>(max), min + 1);
    // A signed right shift copies the sign bit, so -128 shifted by 7 is -1, not 1.
    EXPECT_EQ(checked_shr<T>(min, TestFixture::bits - 1), T(-1));
  } else {
    EXPECT_EQ(checked_neg<T>(1), none);
    EXPECT_EQ(checked_sub<T>(0, 1), none);
  }
}

TYPED_TEST(ArithTest, WrappingIsModular) {
  using T = TypeParam;
  constexpr T min = TestFixture::kMin, max = TestFixture::kMax;
  EXPECT_EQ(wrapping_add<T>(max, 1), min);
  EXPECT_EQ(wrapping_sub<T>(min, 1), max);
  // The maximum squared is 1 modulo 2^bits for both kinds: 127 * 127 = 63 * 256 + 1 and 255 * 255
  // = 254 * 256 + 1.
  EXPECT_EQ(wrapping_mul<T>(max, max), T(1));
  EXPECT_EQ(wrapping_mul<T>(max, 2), static_cast<T>(-2));
  EXPECT_EQ(wrapping_neg<T>(0), T(0));
  EXPECT_EQ(wrapping_neg<T>(1), static_cast<T>(-1));
  if constexpr (TestFixture::is_signed) {
    EXPECT_EQ(wrapping_neg<T>(min), min);
  }
}

TYPED_TEST(ArithTest, SaturatingClampsToTheRange) {
  using T = TypeParam;
  constexpr T min = TestFixture::kMin, max = TestFixture::kMax;
  EXPECT_EQ(saturating_add<T>(max, 1), max);
  EXPECT_EQ(saturating_add<T>(max - 1, 1), max);
  EXPECT_EQ(saturating_sub<T>(min, 1), min);
  EXPECT_EQ(saturating_mul<T>(max, 2), max);
  EXPECT_EQ(saturating_mul<T>(max / 2, 2), max - 1);
  if constexpr (TestFixture::is_signed) {
    EXPECT_EQ(saturating_add<T>(min, -1), min);
    EXPECT_EQ(saturating_sub<T>(max, -1), max);
    // For int8_t, -2 - 127 = -129, one below the range. Starting from -1 would land exactly on the
    // minimum and show no clamping.
    EXPECT_EQ(saturating_sub<T>(-2, max), min);
    // The sign of the true product picks the bound, so two negative operands clamp upwards.
    EXPECT_EQ(saturating_mul<T>(min, -1), max);
    EXPECT_EQ(saturating_mul<T>(max, -2), min);
    EXPECT_EQ(saturating_mul<T>(min, 2), min);
  }
}

TYPED_TEST(ArithTest, StrictPanicsWithTheOverflowText) {
  using T = TypeParam;
  constexpr T min = TestFixture::kMin, max = TestFixture::kMax;
  EXPECT_EQ(strict_add<T>(max - 1, 1), max);
  EXPECT_EQ(strict_div<T>(max, 1), max);
  EXPECT_EQ(strict_rem<T>(max, max), T(0));
  expect_panic([&] { strict_add<T>(max, 1); }, "attempt to add with overflow");
  expect_panic([&] { strict_sub<T>(min, 1); }, "attempt to subtract with overflow");
  expect_panic([&] { strict_mul<T>(max, 2); }, "attempt to multiply with overflow");
  // For unsigned types 0 is the sole value that can be negated, so 1 already overflows.
  expect_panic([&] { strict_neg<T>(TestFixture::is_signed ? min : 1); }, "attempt to negate with overflow");
  expect_panic([&] { strict_div<T>(1, 0); }, "attempt to divide by zero");
  expect_panic([&] { strict_rem<T>(1, 0); }, "attempt to calculate the remainder with a divisor of zero");
  if constexpr (TestFixture::is_signed) {
    expect_panic([&] { strict_div<T>(min, -1); }, "attempt to divide with overflow");
    expect_panic([&] { strict_rem<T>(min, -1); }, "attempt to calculate the remainder with overflow");
  }
}

template <class T>
class ArithUnsignedTest : public ::testing::Test {};

using UnsignedTypes = ::testing::Types<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(ArithUnsignedTest, UnsignedTypes);

TYPED_TEST(ArithUnsignedTest, DivCeilRoundsUpWithoutOverflow) {
  using T = TypeParam;
  constexpr T max = std::numeric_limits<T>::max();
  EXPECT_EQ(div_ceil<T>(0, 3), T(0));
  EXPECT_EQ(div_ceil<T>(7, 7), T(1));
  EXPECT_EQ(div_ceil<T>(8, 7), T(2));
  // For uint8_t, 255 / 2 rounds up to 128. Adding divisor - 1 in the same width first would wrap
  // 256 to 0.
  EXPECT_EQ(div_ceil<T>(max, 2), T(max / 2 + 1));
  EXPECT_EQ(div_ceil<T>(max, 1), max);
  EXPECT_EQ(checked_div_ceil<T>(1, 0), none);
  expect_panic([] { div_ceil<T>(1, 0); }, "attempt to divide by zero");
}

TYPED_TEST(ArithTest, CheckedCastKeepsExactlyTheValuesInRange) {
  using T = TypeParam;
  constexpr T min = TestFixture::kMin, max = TestFixture::kMax;
  EXPECT_EQ(checked_cast<T>(std::intmax_t{0}), T(0));
  EXPECT_EQ(checked_cast<T>(std::uintmax_t{max}), max);
  EXPECT_EQ(checked_cast<T>(std::intmax_t{min}), min);
  if constexpr (TestFixture::is_signed) {
    EXPECT_EQ(checked_cast<T>(std::intmax_t{-1}), T(-1));
  } else {
    EXPECT_EQ(checked_cast<T>(std::intmax_t{-1}), none);
  }
  // 64-bit types must be left out at compile time: the maximum plus one would overflow intmax_t
  // for int64_t, and the uint64_t maximum does not fit in it at all.
  if constexpr (sizeof(T) < sizeof(std::intmax_t)) {
    EXPECT_EQ(checked_cast<T>(std::intmax_t{max} + 1), none);
    EXPECT_EQ(checked_cast<T>(std::intmax_t{min} - 1), none);
  }
}

// Comparing values of different signedness directly can convert -1 to a huge unsigned number, so
// these cases cross the sign boundary in both directions.
TEST(ArithCheckedCast, MixedSignedness) {
  EXPECT_EQ(checked_cast<std::uint8_t>(-1), none);
  EXPECT_EQ(checked_cast<std::uint8_t>(255), 255);
  EXPECT_EQ(checked_cast<std::uint8_t>(256), none);
  EXPECT_EQ(checked_cast<std::int8_t>(std::uint64_t{127}), 127);
  EXPECT_EQ(checked_cast<std::int8_t>(std::uint64_t{128}), none);
  EXPECT_EQ(checked_cast<std::int64_t>(std::uint64_t{INT64_MAX}), INT64_MAX);
  EXPECT_EQ(checked_cast<std::int64_t>(UINT64_MAX), none);
  EXPECT_EQ(checked_cast<std::uint64_t>(INT64_MAX), std::uint64_t{INT64_MAX});
  EXPECT_EQ(checked_cast<std::uint64_t>(INT64_MIN), none);
  EXPECT_EQ(checked_cast<std::uint32_t>(std::int64_t{-1}), none);
  EXPECT_EQ(checked_cast<std::int32_t>(UINT32_MAX), none);
}

TYPED_TEST(ArithTest, SaturatingCastFromFloats) {
  using T = TypeParam;
  constexpr T min = TestFixture::kMin, max = TestFixture::kMax;
  // The argument serves just to deduce the floating type F; its value is unused.
  const auto check = [&]<class F>(F) {
    constexpr F nan = std::numeric_limits<F>::quiet_NaN();
    constexpr F inf = std::numeric_limits<F>::infinity();
    EXPECT_EQ(saturating_cast<T>(nan), T(0));
    EXPECT_EQ(saturating_cast<T>(-nan), T(0));
    EXPECT_EQ(saturating_cast<T>(inf), max);
    EXPECT_EQ(saturating_cast<T>(-inf), min);
    EXPECT_EQ(saturating_cast<T>(F(-0.5)), T(0));
    EXPECT_EQ(saturating_cast<T>(F(0.99)), T(0));
    // Truncation goes towards zero, giving -1 for signed types; unsigned ones clamp to 0.
    EXPECT_EQ(saturating_cast<T>(F(-1.5)), T(TestFixture::is_signed ? -1 : 0));
    EXPECT_EQ(saturating_cast<T>(F(100.75)), T(100));
    // 2^bits (2^(bits-1) for signed) is the first value out of range above.
    const F upper = std::ldexp(F(1), int(TestFixture::bits) - int(TestFixture::is_signed));
    EXPECT_EQ(saturating_cast<T>(upper), max);
    // For signed types -upper is exactly the minimum and still in range, so it is doubled to fall
    // outside: -256 for int8_t.
    EXPECT_EQ(saturating_cast<T>(F(-upper) * 2), min);
  };
  check(0.0f);
  check(0.0);
}

// One input and its expected result; the cases print the input on failure.
template <class Int, class F>
struct BoundaryCase {
  F value;
  Int expected;
};

TEST(ArithSaturatingCast, JustInsideAndOutsideTheRange) {
  const BoundaryCase<std::int64_t, double> int64_from_double[] = {
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {9223372036854775808.0, INT64_MAX},
      {-9223372036854775808.0, INT64_MIN},
      {-9223372036854777856.0, INT64_MIN},  // next double below -2^63
  };
  for (const auto& [value, expected] : int64_from_double) {
    EXPECT_EQ(saturating_cast<std::int64_t>(value), expected) << value;
  }
  const BoundaryCase<std::uint64_t, double> uint64_from_double[] = {
      {18446744073709549568.0, 18446744073709549568u},  // largest double below 2^64
      {18446744073709551616.0, UINT64_MAX},
      {-1.0, 0},
  };
  for (const auto& [value, expected] : uint64_from_double) {
    EXPECT_EQ(saturating_cast<std::uint64_t>(value), expected) << value;
  }
  const BoundaryCase<std::int32_t, float> int32_from_float[] = {
      {2147483520.0f, 2147483520},  // largest float below 2^31
      {2147483648.0f, INT32_MAX},
      {-2147483648.0f, INT32_MIN},
  };
  for (const auto& [value, expected] : int32_from_float) {
    EXPECT_EQ(saturating_cast<std::int32_t>(value), expected) << value;
  }
  // A double can hold fractions here: 2147483647.9 truncates to a value in range, while
  // 2147483648.0 has to be clamped. Both give the same result.
  const BoundaryCase<std::int32_t, double> int32_from_double[] = {
      {2147483647.9, INT32_MAX},
      {2147483648.0, INT32_MAX},
      {-2147483648.9, INT32_MIN},
      {-2147483649.0, INT32_MIN},
  };
  for (const auto& [value, expected] : int32_from_double) {
    EXPECT_EQ(saturating_cast<std::int32_t>(value), expected) << value;
  }
  // This is 2^63 - 2^39, the largest float below 2^63, and must convert exactly rather than clamp.
  EXPECT_EQ(saturating_cast<std::int64_t>(9223371487098961920.0f), 9223371487098961920);
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<std::int8_t>(-128.9f), -128);
}

}  // namespace
}  // namespace base
