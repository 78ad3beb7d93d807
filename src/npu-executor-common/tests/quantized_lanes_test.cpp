#include "npu-executor-common/elementwise/internal/quantized_lanes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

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
  // Each form of the lanes is taken by some cases.
  size_t wide_offsets = 0;
  size_t held_short_offsets = 0;
  size_t short_offsets = 0;
  size_t tie_free = 0;
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.za) + " " + std::to_string(c.zb) + " " + std::to_string(c.zo) + " " +
                             std::to_string(c.multiplier);
    const auto check = [&]<class T>(T) {
      const auto narrow =
          NarrowQuantizedMulElement<T, T>::of(QuantizedMulElement<T, T>{c.za, c.zb, c.zo, c.multiplier});
      ASSERT_TRUE(narrow.has_value()) << what;
      const auto lanes = MulLanes::of(*narrow);
      ASSERT_EQ(lanes.has_value(), c.lanes_serve) << what;
      if (!lanes) return;
      ++(!lanes->short_offsets ? wide_offsets : lanes->held ? held_short_offsets : short_offsets);
      expect_lanes_equal_elements<T, T>(*lanes, *narrow, what);
      const MulLanes checked = lanes->with_ties_checked();
      if (!checked.ties_reached) {
        ++tie_free;
        expect_lanes_equal_elements<T, T>(checked, *narrow, what + " (no ties)");
      }
    };
    check(uint8_t{});
    check(int8_t{});
  }
  EXPECT_GT(wide_offsets, 0U);
  EXPECT_GT(held_short_offsets, 0U);
  EXPECT_GT(short_offsets, tie_free);  // 0.5 x an odd product is a half
  EXPECT_GT(tie_free, 0U);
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
      // Linear second terms (scale ratios 1/2, 3/4, 5/8, 1): the 16-bit form where the
      // output's ratio lets it, through both signs of either multiplier.
      {AddSubParams::for_add(128, 128, 128, 0.02, 0.02, 0.04), true},
      {AddSubParams::for_add(0, 255, 3, 0.5, 0.25, 0.3), true},
      {AddSubParams::for_add(20, 230, 250, 0.8, 0.5, 0.07), true},  // the output clamps often
      {AddSubParams::for_add(85, 32, 85, 4.0 / 255, 3.0 / 255, 0.0137), true},
      {AddSubParams::for_add(85, 32, 100, 4.0 / 255, 3.0 / 255, 6.0 / 255), true},  // a kept form's zero point
      {AddSubParams::for_sub(85, 32, 85, false, 4.0 / 255, 3.0 / 255, 6.0 / 255), true},
      {AddSubParams::for_sub(85, 32, 85, true, 4.0 / 255, 3.0 / 255, 6.0 / 255), true},
      {AddSubParams::for_add(-40, 300, 100, 1.0, 0.625, 1.5), true},
  };
  // Both forms of the second term's rescale and of the output's are taken by some cases.
  size_t split_second_terms = 0;
  size_t wide_second_terms = 0;
  size_t magnitude_outputs = 0;
  size_t biased_outputs = 0;
  size_t magnitude_second_terms = 0;
  size_t linear_second_terms = 0;
  size_t short_forms = 0;
  size_t negative_short_outputs = 0;
  size_t linear_without_short_form = 0;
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
      const AddSubLanes short_lanes = lanes->with_short_form();
      if (short_lanes.short_form) {
        ++short_forms;
        negative_short_outputs += short_lanes.short_form->output_negative ? 1 : 0;
        expect_lanes_equal_elements<In, Out>(short_lanes, elements::RequantizedSum<Out>{p}, what + " (16-bit)");
      } else {
        linear_without_short_form += both_magnitude && lanes->second_magnitude->linear() ? 1 : 0;
      }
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
  EXPECT_GT(short_forms, negative_short_outputs);
  EXPECT_GT(negative_short_outputs, 0U);
  EXPECT_GT(linear_without_short_form, 0U);
}

}  // namespace
}  // namespace npu_executor_common::quantized_lanes
