#include "npu-executor-common/elementwise/internal/quantized_lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "npu-alu/test_rng.h"
#include "npu-executor-common/elementwise/internal/element_functions.h"
#include "vod-izodo/vector_isa.h"

namespace npu_executor_common::quantized_lanes {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

bool have_avx2() { return vod_izodo::vector_isa() != vod_izodo::VectorIsa::Base; }

// Every pair of 8-bit operands, the first one in the high byte of the index, and 9 more, which
// the lanes take from padded copies.
struct AllPairs {
  static constexpr ptrdiff_t kCount = 65536 + 9;
  std::vector<uint8_t> first = std::vector<uint8_t>(kCount);
  std::vector<uint8_t> second = std::vector<uint8_t>(kCount);
  AllPairs() {
    for (ptrdiff_t i = 0; i < kCount; ++i) {
      first[i] = static_cast<uint8_t>(i >> 8);
      second[i] = static_cast<uint8_t>(i);
    }
  }
};

// The lanes give the element function's value for every pair and for the 9 elements after.
template <class In, class Out, class Lanes, class Element>
void expect_lanes_equal_elements(const Lanes& lanes, const Element& element, const std::string& what) {
  static const AllPairs pairs;
  std::vector<Out> out(AllPairs::kCount);
  const ptrdiff_t done =
      lanes.run(reinterpret_cast<std::byte*>(out.data()), reinterpret_cast<const std::byte*>(pairs.first.data()),
                reinterpret_cast<const std::byte*>(pairs.second.data()), AllPairs::kCount);
  ASSERT_EQ(done, AllPairs::kCount) << what;
  for (ptrdiff_t i = 0; i < done; ++i) {
    In x;
    In y;
    std::memcpy(&x, &pairs.first[i], 1);
    std::memcpy(&y, &pairs.second[i], 1);
    ASSERT_EQ(out[i], element(x, y)) << what << ": " << int{x} << ", " << int{y};
  }
}

// Short lanes that `of` gave for many elements (and, `few`, for too few to pay for their
// check) against the element function, counting the multiplier widths they take.
struct ShortLanesChecks {
  size_t wide = 0;
  size_t narrow = 0;

  template <class T, class Lanes, class Element>
  void check(const std::optional<Lanes>& lanes, const std::optional<Lanes>& few, bool served, const Element& element,
             const std::string& what) {
    ASSERT_EQ(lanes.has_value(), served) << what;
    if (!lanes) return;
    ++(lanes->rescale.wide_multiplier ? wide : narrow);
    expect_lanes_equal_elements<T, T>(*lanes, element, what);
    EXPECT_FALSE(few.has_value()) << what;
  }

  void expect_both_widths() const {
    EXPECT_GT(wide, 0U);
    EXPECT_GT(narrow, 0U);
  }
};

TEST(QuantizedLanes, MulGivesTheNarrowFormsValues) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int32_t za, zb, zo;
    float multiplier;
    bool lanes_serve;
  };
  const Case cases[] = {
      {0, 0, 0, 0.5F, true},  // halves of odd products
      {10, 20, 5, 0.5F, true},        {128, 128, 128, 1.0F / 3, true},
      {255, 0, 255, 3.0F, true},      {-3, 7, -100, 1e-3F, true},
      {85, 32, 85, 0.0196078F, true}, {0, 0, 0, 1e30F, true},          // every nonzero product held at a bound
      {0, 0, 0, -1e30F, true},        {46000, 46000, 0, 1e-6F, true},  // products near 2^31
      {0, 0, 4194000, 1.0F, true},                                     // bounds just inside 2^22
      {0, 0, 4194500, 1.0F, false},   {0, 0, kMax, 1e30F, false},
      {0, 0, 4, nan, false},          {1, 2, 3, inf, false},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.za) + " " + std::to_string(c.zb) + " " + std::to_string(c.zo) + " " +
                             std::to_string(c.multiplier);
    const auto check = [&]<class T>(T) {
      const auto narrow =
          NarrowQuantizedMulElement<T, T>::of(QuantizedMulElement<T, T>{c.za, c.zb, c.zo, c.multiplier});
      ASSERT_TRUE(narrow.has_value()) << what;
      const auto lanes = MulLanes::of(*narrow);
      ASSERT_EQ(lanes.has_value(), c.lanes_serve) << what;
      if (lanes) expect_lanes_equal_elements<T, T>(*lanes, *narrow, what);
    };
    check(uint8_t{});
    check(int8_t{});
  }
}

// The 16-bit lanes of the Mul: ties of the rounding, multipliers from 0 to where the lanes
// no longer reach, zero points at the ends of the kinds, and what the form does not take.
TEST(QuantizedLanes, ShortProductsGiveTheNarrowFormsValues) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int32_t za, zb, zo;
    float multiplier;
    bool u8_served;
    bool i8_served;
  };
  const Case cases[] = {
      {85, 32, 85, 2.0F / 255, true, true},
      {120, 100, 120, 1.0F / 3, true, true},
      {3, 7, 100, 1e-3F, true, true},
      {40, 90, 17, 0.0123457F, true, true},
      {5, 6, 7, 1e-12F, true, true},
      {0, 0, 0, 0.0F, true, true},
      // Halves of odd products; an output step for every product; most products past the ends.
      {0, 0, 0, 0.5F, true, true},
      {10, 20, 5, 0.5F, true, true},
      {0, 0, 0, 1.5F, true, true},
      {0, 0, 0, 3.0F, true, true},
      // Zero points at the kinds' ends.
      {255, 0, 255, 0.01F, true, false},
      {-128, 127, -128, 0.01F, false, true},
      // Every nonzero product past the ends (a multiplier past 32 bits); too many steps to check.
      {0, 0, 0, 1e30F, false, false},
      {0, 0, 2000, 0.01F, false, false},
      {0, 0, 0, -0.25F, false, false},
      {0, 0, 4, nan, false, false},
  };

  ShortLanesChecks checks;
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.za) + " " + std::to_string(c.zb) + " " + std::to_string(c.zo) + " " +
                             std::to_string(c.multiplier);
    const auto check = [&]<class T>(T, bool served) {
      const auto narrow =
          NarrowQuantizedMulElement<T, T>::of(QuantizedMulElement<T, T>{c.za, c.zb, c.zo, c.multiplier});
      ASSERT_TRUE(narrow.has_value()) << what;
      checks.check<T>(ShortProductLanes::of(*narrow, size_t{1} << 30), ShortProductLanes::of(*narrow, 1000), served,
                      *narrow, what);
    };
    check(uint8_t{}, c.u8_served);
    check(int8_t{}, c.i8_served);
  }
  checks.expect_both_widths();
}

TEST(QuantizedLanes, AddAndSubGiveTheFixedPointSums) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  using npu_alu::AddSubParams;
  struct Case {
    AddSubParams params;
    bool lanes_serve;
  };
  const Case cases[] = {
      {AddSubParams::for_add(85, 32, 85, 4.0 / 255, 3.0 / 255, 6.0 / 255), true},
      {AddSubParams::for_add(0, 0, 0, 1.0, 1.0, 1.0), true},  // no right shift of the second term
      {AddSubParams::for_add(128, 3, 250, 0.5, 0.001, 0.002), true},
      {AddSubParams::for_add(255, 255, 0, 0.1, 0.1, 100.0), true},
      {AddSubParams::for_add(-1000, 300, -77, 0.25, 0.2, 0.01), true},
      {AddSubParams::for_sub(10, 20, 30, false, 1.0, 1.0, 1.0), true},  // negative multipliers
      {AddSubParams::for_sub(3, 200, 7, true, 2.0, 1.0, 0.25), true},
      {AddSubParams::for_add(1 << 30, -(1 << 30), 5, 1.0, 0.5, 1.0), true},  // the 32-bit terms wrap
      {AddSubParams::for_add(0, 0, 0, 1.0, 1e-12, 1.0), true},               // a multiplier of 0
      {{1 << 30, 1 << 30, 0, 0, 0, -31, -31, 20}, true},                     // the largest right shifts
      {{kMax, kMax, 7, 9, 11, -3, 0, 20}, true},
      {{kMin + 1, kMin + 1, 7, 9, 11, -3, -20, 20}, true},
      {{kMin, 1 << 30, 0, 0, 0, -1, -20, 20}, false},
      {{1 << 30, 1 << 30, 0, 0, 0, -32, -20, 20}, false},
      {AddSubParams::for_add(0, 0, 0, 1.0, 1.0, 1e-9), false},  // the output rescale shifts left
      // |M| = 2^30 and a right shift of 1: |s| = 1, 5, 9, ... make |s| x |M| + 2^30 + 2^31 a
      // multiple of 2^32, where the nudge below zero changes the floor.
      {{1 << 30, 1 << 30, 3, 9, 11, 0, -1, 20}, true},
      {{1 << 30, -(1 << 30), 3, 9, 11, 0, -1, 20}, true},
      {{1 << 30, 1 << 30, 3, 9, 11, 0, -1, 1}, true},
      {{1 << 30, 3 << 28, 0, 0, 0, 0, -2, 2}, true},  // |M| = 3 x 2^28: the smallest such |s| is 4
      // The second term's: an odd |M| and a shift of 8 after the left shift of 23, where the
      // offset -128 makes 128 x |M| + 128 a multiple of 2^8.
      {{(1 << 29) + 1, kMax, 0, 127, 0, 0, -1, 23}, true},
  };
  // Both forms of the second term's rescale and of the output's are taken by some cases.
  size_t split_second_terms = 0;
  size_t wide_second_terms = 0;
  size_t magnitude_outputs = 0;
  size_t biased_outputs = 0;
  size_t magnitude_second_terms = 0;
  size_t linear_second_terms = 0;
  for (const Case& c : cases) {
    const AddSubParams& p = c.params;
    const std::string what = std::to_string(p.second_multiplier) + " " + std::to_string(p.second_shift) + " " +
                             std::to_string(p.output_multiplier) + " " + std::to_string(p.output_shift) + " " +
                             std::to_string(p.first_zero_point) + " " + std::to_string(p.second_zero_point) + " " +
                             std::to_string(p.output_zero_point);
    const auto check = [&]<class In, class Out>(In, Out) {
      const auto lanes = AddSubLanes::of<In, Out>(p);
      ASSERT_EQ(lanes.has_value(), c.lanes_serve) << what;
      if (!lanes) return;
      ++(lanes->second_term ? split_second_terms : wide_second_terms);
      ++(lanes->output_magnitude ? magnitude_outputs : biased_outputs);
      const bool both_magnitude = lanes->second_magnitude && lanes->output_magnitude;
      magnitude_second_terms += both_magnitude && !lanes->second_magnitude->linear() ? 1 : 0;
      linear_second_terms += both_magnitude && lanes->second_magnitude->linear() ? 1 : 0;
      expect_lanes_equal_elements<In, Out>(*lanes, elements::RequantizedSum<Out>{p}, what);
    };
    check(uint8_t{}, uint8_t{});
    check(int8_t{}, int8_t{});
    check(int8_t{}, int32_t{});
  }
  EXPECT_GT(split_second_terms, 0U);
  EXPECT_GT(wide_second_terms, 0U);
  EXPECT_GT(magnitude_outputs, 0U);
  EXPECT_GT(biased_outputs, 0U);
  EXPECT_GT(magnitude_second_terms, 0U);
  EXPECT_GT(linear_second_terms, 0U);
}

// The 16-bit lanes of small sums: operand scales in a ratio of k / 64 (and so second terms
// exactly linear), multipliers and shifts at their ends, zero points at the ends of the
// kinds, sums that wrap in 32 bits, and parameters the form does not take.
TEST(QuantizedLanes, ShortSumsGiveTheFixedPointSums) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  using npu_alu::AddSubParams;
  struct Case {
    AddSubParams params;
    bool u8_served;
    bool i8_served;
  };
  const Case cases[] = {
      {AddSubParams::for_add(85, 32, 85, 4.0 / 255, 3.0 / 255, 6.0 / 255), true, true},  // halves away from zero
      {AddSubParams::for_add(0, 0, 0, 1.0, 1.0, 1.0), true, true},
      {AddSubParams::for_add(127, 0, 3, 1.0, 1.0, 0.37), true, true},
      {AddSubParams::for_sub(10, 20, 30, false, 1.0, 1.0, 1.0), true, true},  // a negative second multiplier
      {AddSubParams::for_sub(3, 100, 7, true, 2.0, 1.0, 0.25), true, true},   // and a negative output one
      {AddSubParams::for_add(120, 120, 120, 1.0, 1.0, 1000.0), true, true},   // every sum near the zero point
      {AddSubParams::for_add(0, 0, 0, 1.0, 1.0, 0.01), true, true},           // most sums past the ends
      {AddSubParams::for_add(100, 17, 99, 1.0, 1.0 / 64, 0.37), true, true},  // s = 64 x e + d
      {AddSubParams::for_add(5, 127, 128, 1.0, 63.0 / 64, 1.7), true, true},  // s up to 255 x 127
      {{-2013265920, 1374829480, 42, 118, 36, -3, -19, 20}, true, true},      // 32-bit multipliers
      {{1342177280, 2138927936, 0, 75, 55, -4, -19, 20}, true, true},
      {{1 << 30, 1 << 30, 0, 0, 0, -1, -31, 20}, true, true},     // the largest right shift
      {{1 << 30, kMax, 3, 9, 11, 0, -20, 20}, true, true},        // the largest output multiplier
      {{0, 1 << 30, 0, 5, 7, 0, -15, 20}, true, true},            // no second term
      {{1 << 30, 0, 0, 0, 9, 0, 0, 20}, true, true},              // no output rescale
      {{1 << 30, 1 << 30, 0, 0, 32767, 0, -20, 20}, true, true},  // output zero points at the 16-bit ends
      {{1 << 30, 1 << 30, 0, 0, -32768, 0, -20, 20}, true, true},
      {{1 << 30, 1 << 30, 0, 0, 0, 0, -25, 23}, true, true},                  // the largest left shift
      {{kMin, 1 << 30, 0, 127, 0, 0, -25, 23}, true, false},                  // sums past 2^31 for i8 operands
      {AddSubParams::for_add(200, 0, 0, 1.0, 1.0, 1.0), true, false},         // a zero point outside i8
      {AddSubParams::for_add(128, 3, 100, 0.5, 0.001, 0.002), false, false},  // no exactly linear second term
      // Nor here, where the second term d x (2^19 + 1/2) rounds.
      {{(1 << 30) + (1 << 10), 1 << 30, 0, 0, 0, 0, -20, 20}, false, false},
      {AddSubParams::for_add(0, 0, 0, 1.0, 1.0 / 128, 1.0), false, false},  // s = 128 x e + d
      {{1 << 30, 1 << 30, 0, 0, 40000, 0, -20, 20}, false, false},
      {{1 << 30, kMax, 0, 0, 0, 0, 0, 20}, false, false},  // every nonzero one: a multiplier past 32 bits
      {{1 << 30, 1 << 30, 0, 0, 0, 0, -25, 24}, false, false},
      {AddSubParams::for_add(0, 0, 0, 1.0, 1.0, 1e-9), false, false},  // the output rescale shifts left
  };
  ShortLanesChecks checks;
  for (const Case& c : cases) {
    const AddSubParams& p = c.params;
    const std::string what = std::to_string(p.second_multiplier) + " " + std::to_string(p.second_shift) + " " +
                             std::to_string(p.output_multiplier) + " " + std::to_string(p.output_shift) + " " +
                             std::to_string(p.first_zero_point) + " " + std::to_string(p.second_zero_point) + " " +
                             std::to_string(p.output_zero_point) + " " + std::to_string(p.left_shift);
    const auto check = [&]<class T>(T, bool served) {
      checks.check<T>(ShortSumLanes::of<T>(p, size_t{1} << 30), ShortSumLanes::of<T>(p, 64), served,
                      elements::RequantizedSum<T>{p}, what);
    };
    check(uint8_t{}, c.u8_served);
    check(int8_t{}, c.i8_served);
  }
  checks.expect_both_widths();
}

// Drawn parameters (a fixed seed): scales of the Add's operands in a ratio k / 64 and output
// scales, zero points and the Mul's multipliers anywhere; wherever the short lanes serve, they
// give the element functions' values, and they serve in most cases.
TEST(QuantizedLanes, ShortLanesGiveTheElementValuesForDrawnParameters) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  npu_alu::ChaChaRng rng(npu_alu::expand_seed(78));
  const auto uniform = [&] { return static_cast<double>(rng.next_u32()) / 4294967296.0; };
  const auto zero_point = [&]<class T>(T) {
    return static_cast<int32_t>(std::numeric_limits<T>::min()) + static_cast<int32_t>(rng.next_u32() % 256);
  };
  size_t served = 0;
  size_t drawn = 0;
  const auto check = [&]<class T>(T) {
    for (int k = 0; k < 12; ++k) {
      const double first_scale = std::ldexp(1.0 + uniform(), static_cast<int>(rng.next_u32() % 16) - 8);
      const double second_scale = first_scale * static_cast<double>(1 + rng.next_u32() % 64) / 64;
      const double output_scale = first_scale * (0.2 + 4.0 * uniform());
      const bool sub = rng.next_u32() % 2 == 0;
      const int32_t z1 = zero_point(T{});
      const int32_t z2 = zero_point(T{});
      const int32_t zo = zero_point(T{});
      const auto p = sub ? npu_alu::AddSubParams::for_sub(z1, z2, zo, rng.next_u32() % 2 == 0, first_scale,
                                                          second_scale, output_scale)
                         : npu_alu::AddSubParams::for_add(z1, z2, zo, first_scale, second_scale, output_scale);
      const std::string what = "sum " + std::to_string(k);
      ++drawn;
      if (const auto lanes = ShortSumLanes::of<T>(p, size_t{1} << 30)) {
        ++served;
        expect_lanes_equal_elements<T, T>(*lanes, elements::RequantizedSum<T>{p}, what);
      }
      const auto multiplier = static_cast<float>(std::ldexp(0.5 + uniform(), -static_cast<int>(rng.next_u32() % 16)));
      const auto narrow = NarrowQuantizedMulElement<T, T>::of(
          QuantizedMulElement<T, T>{zero_point(T{}), zero_point(T{}), zero_point(T{}), multiplier});
      ASSERT_TRUE(narrow.has_value());
      ++drawn;
      if (const auto lanes = ShortProductLanes::of(*narrow, size_t{1} << 30)) {
        ++served;
        expect_lanes_equal_elements<T, T>(*lanes, *narrow, "product " + std::to_string(k));
      }
    }
  };
  check(uint8_t{});
  check(int8_t{});
  EXPECT_GT(served * 4, drawn * 3) << served << " of " << drawn;
}

}  // namespace
}  // namespace npu_executor_common::quantized_lanes
