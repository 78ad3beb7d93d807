#include "generator/kernels/logits_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/testing/panic_message.h"
#include "generator/kernels/internal/logits_lanes.h"
#include "vod-izodo/vector_isa.h"

namespace generator {
namespace {

using base::testing::panic_message;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The paths this processor runs.
std::vector<KernelPath> paths() {
  if (vod_izodo::vector_isa() == vod_izodo::VectorIsa::Base) return {KernelPath::Scalar};
  return {KernelPath::Scalar, KernelPath::Avx2};
}

// The values as a contiguous lane, and as column 1 of a 3-column matrix (stride 3).
struct Layouts {
  std::vector<float> row;
  std::vector<float> matrix;
  explicit Layouts(const std::vector<float>& values) : row(values), matrix(values.size() * 3, 7.0F) {
    for (std::size_t i = 0; i < values.size(); ++i) matrix[i * 3 + 1] = values[i];
  }
  ArrayView<float, 1> contiguous() { return {row.data(), {row.size()}, {1}}; }
  ArrayView<float, 1> strided() { return {matrix.data() + 1, {row.size()}, {3}}; }
};

ArrayView<const float, 1> read_only(ArrayView<float, 1> v) { return {v.data, v.shape, v.strides}; }

std::vector<float> lane_values(ArrayView<float, 1> v) {
  std::vector<float> values;
  for (std::uint64_t i = 0; i < v.shape[0]; ++i) values.push_back(v.at({i}));
  return values;
}

TEST(LogitsKernels, ArgmaxRulesByLayout) {
  struct Case {
    std::vector<float> values;
    std::uint32_t contiguous;
    std::uint32_t strided;
  };
  // Ten leading values put the interesting ones beyond the first vector of eight.
  const std::vector<float> lead(10, -5.0F);
  const auto led = [&](std::vector<float> tail) {
    tail.insert(tail.begin(), lead.begin(), lead.end());
    return tail;
  };
  const std::vector<Case> cases{
      {{1, 3, 3}, 1, 2},       {{2, kNan, 1}, 0, 2},      {{kNan, 1, 2}, 2, 2},     {{kNan, kNan}, 0, 1},
      {{4}, 0, 0},             {led({1, 3, 3}), 11, 12},  {{-kInf, kNan, -kInf}, 0, 2},
      {led({kNan, 9, 9}), 11, 12},
  };
  for (const KernelPath path : paths()) {
    for (const Case& c : cases) {
      Layouts layouts(c.values);
      EXPECT_EQ(argmax(read_only(layouts.contiguous()), path), c.contiguous) << c.values.size();
      EXPECT_EQ(argmax(read_only(layouts.strided()), path), c.strided) << c.values.size();
    }
  }
  // Per lane: the rows of a 2 x 3 matrix are contiguous, its columns strided.
  const std::vector<float> matrix{1, 3, 3, 3, 3, 1};
  const ArrayView<const float, 2> view{matrix.data(), {2, 3}, {3, 1}};
  EXPECT_EQ(argmax(view, 1), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(argmax_size_indices(view, 0), (std::vector<std::uint64_t>{1, 1, 0}));
  EXPECT_TRUE(argmax(ArrayView<const float, 2>{matrix.data(), {0, 3}, {3, 1}}, 1).empty());
  EXPECT_EQ(panic_message([&] { (void)argmax(ArrayView<const float, 2>{matrix.data(), {3, 0}, {1, 1}}, 1); }),
            "argmax of an empty lane");
  EXPECT_EQ(panic_message([&] { (void)argmax(view, 2); }),
            "index out of bounds: the len is 2 but the index is 2");
}

// Lanes long enough for the widest vector loops (four vectors of sixteen at a time) and their
// tails: the first maximum wins, NaN is skipped wherever it lies, and a lane of no finite or
// +inf value follows the scalar rule.
TEST(LogitsKernels, ArgmaxOfLongLanesTakesTheFirstMaximum) {
  struct Case {
    std::size_t len;
    std::vector<std::pair<std::size_t, float>> set;
    float fill;
    std::uint32_t expected;
  };
  const std::vector<Case> cases{
      {200, {{150, 4}, {170, 4}}, -1, 150},
      {200, {{3, kNan}, {130, 2}}, -1, 130},
      {200, {{70, kNan}, {0, 9}}, -1, 0},
      {200, {{100, kNan}}, -kInf, 0},
      {200, {}, kNan, 0},
      {200, {{0, kNan}, {1, kNan}, {140, -kInf}}, kNan, 140},
      {199, {{198, 3}}, -1, 198},
      {199, {{197, kNan}, {5, 1}}, 0, 5},
      {130, {{64, kInf}, {65, kInf}}, 1, 64},
      {130, {{80, -0.0F}, {90, 0.0F}}, -1, 80},
      {130, {{90, 0.0F}, {80, -0.0F}}, -1, 80},
      {128256, {{128255, 2}, {77777, kNan}}, 1, 128255},
  };
  const vod_izodo::VectorIsa isa = vod_izodo::vector_isa();
  for (const Case& c : cases) {
    std::vector<float> row(c.len, c.fill);
    for (const auto& [at, value] : c.set) row[at] = value;
    const ArrayView<const float, 1> lane{row.data(), {row.size()}, {1}};
    for (const KernelPath path : paths()) EXPECT_EQ(argmax(lane, path), c.expected) << c.len << " " << c.expected;
    // Both vector bodies, whichever of them the path takes here.
    if (isa != vod_izodo::VectorIsa::Base) {
      EXPECT_EQ(logits_lanes::argmax_contiguous_avx2(row.data(), row.size()), c.expected) << c.len << " " << c.expected;
    }
    if (isa == vod_izodo::VectorIsa::Avx512) {
      EXPECT_EQ(logits_lanes::argmax_contiguous_avx512(row.data(), row.size()), c.expected) << c.len << " " << c.expected;
    }
  }
}

TEST(LogitsKernels, SoftmaxAndLogSoftmaxByLayout) {
  const float ln3 = std::log(3.0F);
  for (const KernelPath path : paths()) {
    for (const bool strided : {false, true}) {
      Layouts pair({0, ln3});
      softmax_inplace(strided ? pair.strided() : pair.contiguous(), path);
      const std::vector<float> probabilities = lane_values(strided ? pair.strided() : pair.contiguous());
      EXPECT_FLOAT_EQ(probabilities[0], 0.25F);
      EXPECT_FLOAT_EQ(probabilities[1], 0.75F);
      Layouts infinite(std::vector<float>(20, -kInf));
      softmax_inplace(strided ? infinite.strided() : infinite.contiguous(), path);
      for (const float x : lane_values(strided ? infinite.strided() : infinite.contiguous())) EXPECT_TRUE(std::isnan(x));
    }
    std::vector<float> zeros{0, 0, 5};
    log_softmax_inplace(ArrayView<float, 2>{zeros.data(), {1, 2}, {2, 1}}, 1, path);
    EXPECT_EQ(zeros, (std::vector<float>{-std::log(2.0F), -std::log(2.0F), 5}));
    std::vector<float> one{8.5F};
    log_softmax_inplace(ArrayView<float, 2>{one.data(), {1, 1}, {1, 1}}, 0, path);
    EXPECT_EQ(one[0], 0.0F);
  }
  std::vector<float> cube(2 * 2 * 2, 0.0F);
  softmax_inplace(ArrayView<float, 3>{cube.data(), {2, 2, 2}, {4, 2, 1}}, 0);
  EXPECT_EQ(cube, std::vector<float>(8, 0.5F));
  std::vector<float> ratio{1, 3};
  normalize_inplace({ratio.data(), {2}, {1}});
  EXPECT_EQ(ratio, (std::vector<float>{0.25F, 0.75F}));
}

TEST(LogitsKernels, ArrayKernels) {
  std::vector<std::int32_t> sums{2147483647, 1, 1, 2};
  cumsum_inplace(ArrayView<std::int32_t, 2>{sums.data(), {2, 2}, {2, 1}}, 1);
  EXPECT_EQ(sums, (std::vector<std::int32_t>{2147483647, -2147483647 - 1, 1, 3}));
  cumsum_inplace(ArrayView<std::int32_t, 2>{sums.data(), {2, 2}, {2, 1}}, 0);
  EXPECT_EQ(sums, (std::vector<std::int32_t>{2147483647, -2147483647 - 1, -2147483647 - 1, -2147483645}));
  std::vector<float> running{1, 2, 3};
  cumsum_inplace(ArrayView<float, 1>{running.data(), {3}, {1}});
  EXPECT_EQ(running, (std::vector<float>{1, 3, 6}));

  const std::vector<float> signs{-1, 0.5F, kNan, -0.0F};
  const std::vector<float> clamped = clamp_negatives_to_zero({signs.data(), {4}, {1}});
  EXPECT_EQ(clamped, (std::vector<float>{0, 0.5F, 0, 0}));
  EXPECT_FALSE(std::signbit(clamped[3]));

  std::vector<float> scores{1, 2, kNan, 3};
  mask_below_threshold({scores.data(), {4}, {1}}, 2);
  EXPECT_EQ(scores[0], -kInf);
  EXPECT_EQ(scores[1], 2);
  EXPECT_TRUE(std::isnan(scores[2]));

  // A NaN becomes the running value and gives way to the next element.
  const std::vector<float> grid{kNan, 1, 5, 2, 3, kNan};
  const std::vector<float> maxima = max_along_axis({grid.data(), {2, 3}, {3, 1}}, 1);
  EXPECT_EQ(maxima[0], 5);
  EXPECT_TRUE(std::isnan(maxima[1]));
  EXPECT_TRUE(max_along_axis({grid.data(), {0, 5}, {5, 1}}, 1).empty());
  EXPECT_EQ(panic_message([&] { (void)max_along_axis({grid.data(), {3, 0}, {1, 1}}, 1); }),
            "the maximum of an empty lane");
}

// Distance in units in the last place between two finite floats of one sign.
std::int64_t ulps_apart(float a, float b) {
  return std::abs(static_cast<std::int64_t>(std::bit_cast<std::int32_t>(a)) -
                  static_cast<std::int64_t>(std::bit_cast<std::int32_t>(b)));
}

TEST(LogitsKernels, ExponentialWithinOneUnitOfTheLibrary) {
  std::int64_t worst = 0;
  for (float x = -103.9F; x < 88.7F; x += 0.00173F) {
    worst = std::max(worst, ulps_apart(logits_lanes::lane_exp(x), std::exp(x)));
  }
  EXPECT_LE(worst, 1);
  EXPECT_EQ(logits_lanes::lane_exp(-kInf), 0.0F);
  EXPECT_EQ(logits_lanes::lane_exp(89.0F), kInf);
  EXPECT_TRUE(std::isnan(logits_lanes::lane_exp(kNan)));
}

TEST(LogitsKernels, PathsAgreeOnVocabularyRows) {
  if (paths().size() < 2) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 random(81);
  std::normal_distribution<float> logits(0.0F, 4.0F);
  std::vector<float> row(128256);
  for (int trial = 0; trial < 8; ++trial) {
    for (float& x : row) x = logits(random);
    if (trial == 1) row[77777] = kNan;
    const ArrayView<const float, 1> lane{row.data(), {row.size()}, {1}};
    ASSERT_EQ(argmax(lane, KernelPath::Scalar), argmax(lane, KernelPath::Avx2)) << trial;
    std::vector<float> scalar = row;
    std::vector<float> vector = row;
    softmax_inplace(ArrayView<float, 1>{scalar.data(), {row.size()}, {1}}, KernelPath::Scalar);
    softmax_inplace(ArrayView<float, 1>{vector.data(), {row.size()}, {1}}, KernelPath::Avx2);
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (!std::isnan(scalar[i]) || !std::isnan(vector[i])) worst = std::max(worst, ulps_apart(scalar[i], vector[i]));
    }
    EXPECT_EQ(worst, 0) << trial;
  }
}

// exp(0) = 1, then t just below 2^-24, then 20000 values near 2^-54, each too small to change
// a sum of 1 or more: added one by one in index order the sum is 1 + t, whose f32 rounding is
// 1, so the first element's probability is exactly 1 and its log-probability exactly 0. Summed
// in vector lanes first, the small values add up to about 2^-40 and push the sum over the
// midpoint 1 + 2^-24, which rounds to the next float. Every path and layout must give the
// index-order result.
TEST(LogitsKernels, SoftmaxSumsInIndexOrderOnEveryPathAndLayout) {
  std::vector<float> values(20002, -54.0F * std::log(2.0F));
  values[0] = 0.0F;
  values[1] = std::bit_cast<float>(0xc1851592u);  // -16.6355..., whose lane_exp is just below 2^-24
  for (const KernelPath path : paths()) {
    for (const bool strided : {false, true}) {
      Layouts lane(values);
      softmax_inplace(strided ? lane.strided() : lane.contiguous(), path);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(lane_values(strided ? lane.strided() : lane.contiguous())[0]), 0x3f800000u)
          << strided;  // 1.0
      Layouts logs(values);
      const ArrayView<float, 1> view = strided ? logs.strided() : logs.contiguous();
      log_softmax_inplace(ArrayView<float, 2>{view.data, {1, view.shape[0]}, {0, view.strides[0]}}, 1, path);
      EXPECT_EQ(lane_values(view)[0], 0.0F) << strided;
    }
  }
}

}  // namespace
}  // namespace generator
