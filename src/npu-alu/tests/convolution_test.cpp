// The reference convolutions against a naive loop nest on random data (groups, strides,
// dilations, strided inputs), then their edge cases, errors and the debug trace.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/event.h"
#include "npu-alu/fixed_point.h"
#include "npu-alu/float_convolution.h"
#include "npu-alu/quantized_convolution.h"
#include "npu_alu_test_support.h"
#include "vod-izodo/vector_isa.h"

namespace npu_alu {
namespace {

using alu_test::elements_of;
using base::NdArray;
using npu_ir_common::bf16;
using Shape = std::vector<size_t>;

template <class T>
Shape shape_of(const NdArray<T>& array) {
  return {array.shape().begin(), array.shape().end()};
}

std::vector<uint32_t> float_bits(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  for (const float value : values) out.push_back(std::bit_cast<uint32_t>(value));
  return out;
}

template <class T>
NdArray<T> array(const Shape& shape, const std::vector<T>& elements) {
  return NdArray<T>::from_elements(shape, elements).value();
}

struct Case {
  Shape input, weight;  // [N, H, W, C], [O, KH, KW, Cg]
  uint64_t sh, sw, dh, dw, groups;
};

// Groups, depthwise, strides, dilations and an output count that groups do not divide.
const Case kCases[] = {{{2, 7, 6, 4}, {3, 3, 2, 4}, 1, 1, 1, 1, 1},
                       {{1, 9, 8, 6}, {4, 2, 3, 3}, 2, 1, 2, 3, 2},
                       {{1, 6, 6, 3}, {3, 3, 3, 1}, 1, 2, 1, 1, 3},
                       {{3, 5, 11, 4}, {6, 1, 3, 2}, 3, 2, 1, 4, 2},
                       {{1, 8, 8, 6}, {5, 2, 2, 2}, 1, 1, 3, 2, 3}};

std::vector<size_t> output_shape(const Case& c) {
  const auto size = [](size_t input, size_t kernel, uint64_t stride, uint64_t dilation) {
    return (input - (dilation * (kernel - 1) + 1)) / stride + 1;
  };
  return {c.input[0], size(c.input[1], c.weight[1], c.sh, c.dh), size(c.input[2], c.weight[2], c.sw, c.dw),
          c.weight[0]};
}

// out[b, oh, ow, oc] = step over (kh, kw, c) of input[b, oh sh + kh dh, ow sw + kw dw, g Cg + c]
// against weight[oc, kh, kw, c], from bias[oc]; channels past groups x (O / groups) keep `zero`.
template <class Acc, class T, class W, class Step, class Finish>
std::vector<W> naive(const Case& c, const NdArray<T>& input, const NdArray<T>& weight, const std::vector<Acc>& bias,
                     W zero, Step step, Finish finish) {
  const Shape out = output_shape(c);
  const size_t opg = c.weight[0] / c.groups;
  const size_t cg = c.weight[3];
  std::vector<W> result;
  for (size_t b = 0; b < out[0]; ++b) {
    for (size_t oh = 0; oh < out[1]; ++oh) {
      for (size_t ow = 0; ow < out[2]; ++ow) {
        for (size_t oc = 0; oc < out[3]; ++oc) {
          if (oc >= opg * c.groups) {
            result.push_back(zero);
            continue;
          }
          const size_t g = oc / opg;
          Acc acc = bias[oc];
          for (size_t kh = 0; kh < c.weight[1]; ++kh) {
            for (size_t kw = 0; kw < c.weight[2]; ++kw) {
              for (size_t k = 0; k < cg; ++k) {
                acc = step(oc, acc, input.get({b, oh * c.sh + kh * c.dh, ow * c.sw + kw * c.dw, g * cg + k}),
                           weight.get({oc, kh, kw, k}));
              }
            }
          }
          result.push_back(finish(oc, acc));
        }
      }
    }
  }
  return result;
}

template <class T, class Draw>
NdArray<T> random_array(const Shape& shape, Draw draw) {
  size_t count = 1;
  for (const size_t extent : shape) count *= extent;
  std::vector<T> values(count);
  for (T& value : values) value = draw();
  return array(shape, values);
}

TEST(FloatConvolution, MatchesNaiveLoopBitForBit) {
  std::mt19937 random(35);
  std::uniform_real_distribution<float> magnitude(0.125F, 2.0F);
  const auto draw = [&] { return (random() & 1 ? -1.0F : 1.0F) * magnitude(random); };
  for (const Case& c : kCases) {
    const NdArray<float> input = random_array<float>(c.input, draw);
    const NdArray<float> weight = random_array<float>(c.weight, draw);
    std::vector<float> bias(c.weight[0]);
    for (float& b : bias) b = draw();
    const std::vector<float> expected = naive<float>(
        c, input, weight, bias, 0.0F, [](size_t, float acc, float x, float w) { return acc + x * w; },
        [](size_t, float acc) { return acc; });
    const NdArray<float> bias_array = array({bias.size()}, bias);
    const uint64_t strides[] = {c.sh, c.sw};
    const uint64_t dilations[] = {c.dh, c.dw};
    const NdArray<float> nd =
        convolution_reference<float>(input.view(), weight.view(), bias_array.view(), strides, dilations, c.groups)
            .value();
    EXPECT_EQ(shape_of(nd), output_shape(c));
    EXPECT_EQ(float_bits(elements_of(nd)), float_bits(expected));
    const NdArray<float> two_d = convolution_2d_reference<float>(input.view(), weight.view(), bias_array.view(), c.sh,
                                                                 c.sw, c.dh, c.dw, c.groups)
                                     .value();
    EXPECT_EQ(float_bits(elements_of(two_d)), float_bits(expected));
  }
}

// The same data as [N, C, H, W], read through a permuted (strided) view, and one spatial
// axis (rank 3) as the height-1 case of rank 4.
TEST(FloatConvolution, StridedInputsAndOtherRanks) {
  std::mt19937 random(36);
  std::uniform_real_distribution<float> value(-1.0F, 1.0F);
  const auto draw = [&] { return value(random); };
  const Case c{{2, 1, 9, 4}, {4, 1, 3, 2}, 1, 2, 1, 3, 2};
  const NdArray<float> channels_first = random_array<float>({2, 4, 1, 9}, draw);
  const NdArray<float> input = NdArray<float>::copy_of(channels_first.view().permute({0, 2, 3, 1}).value());
  const NdArray<float> weight = random_array<float>(c.weight, draw);
  const std::vector<float> bias{0.5F, -0.25F, 1.0F, 2.0F};
  const NdArray<float> bias_array = array({4}, bias);
  const std::vector<float> expected = naive<float>(
      c, input, weight, bias, 0.0F, [](size_t, float acc, float x, float w) { return acc + x * w; },
      [](size_t, float acc) { return acc; });
  const uint64_t strides[] = {1, 2};
  const uint64_t dilations[] = {1, 3};
  const NdArray<float> strided = convolution_reference<float>(channels_first.view().permute({0, 2, 3, 1}).value(),
                                                              weight.view(), bias_array.view(), strides, dilations, 2)
                                     .value();
  EXPECT_EQ(float_bits(elements_of(strided)), float_bits(expected));
  const uint64_t stride_1d[] = {2};
  const uint64_t dilation_1d[] = {3};
  const NdArray<float> rank3 =
      convolution_reference<float>(input.view().reshape({2, 9, 4}).value(), weight.view().reshape({4, 3, 2}).value(),
                                   bias_array.view(), stride_1d, dilation_1d, 2)
          .value();
  EXPECT_EQ(shape_of(rank3), (Shape{2, 2, 4}));
  EXPECT_EQ(float_bits(elements_of(rank3)), float_bits(expected));
  // Rank 2: a grouped matrix product plus bias.
  const NdArray<float> rows = array<float>({1, 4}, {1, 2, 3, 4});
  const NdArray<float> filters = array<float>({2, 2}, {1, 1, 10, 100});
  const NdArray<float> matrix =
      convolution_reference<float>(rows.view(), filters.view(), array<float>({2}, {0.5F, 0}).view(), {}, {}, 2).value();
  EXPECT_EQ(elements_of(matrix), (std::vector<float>{3.5F, 430.0F}));
}

TEST(FloatConvolution, ZeroSkipOfTheTwoDimensionalForm) {
  const float inf = std::numeric_limits<float>::infinity();
  const NdArray<float> input = array<float>({1, 1, 1, 2}, {0.0F, -0.0F});
  const NdArray<float> weight = array<float>({1, 1, 1, 2}, {inf, std::nanf("")});
  const NdArray<float> bias = array<float>({1}, {-0.0F});
  const float two_d =
      convolution_2d_reference<float>(input.view(), weight.view(), bias.view(), 1, 1, 1, 1, 1)->get({0, 0, 0, 0});
  EXPECT_EQ(std::bit_cast<uint32_t>(two_d), 0x80000000U);
  const uint64_t ones[] = {1, 1};
  EXPECT_TRUE(std::isnan(
      convolution_reference<float>(input.view(), weight.view(), bias.view(), ones, ones, 1)->get({0, 0, 0, 0})));
  // -0 plus a +0 product is +0 without the skip.
  const NdArray<float> finite = array<float>({1, 1, 1, 2}, {1.0F, 1.0F});
  const float sum = convolution_reference<float>(input.view().slice(3, 0, 1).value(),
                                                 finite.view().slice(3, 0, 1).value(), bias.view(), ones, ones, 1)
                        ->get({0, 0, 0, 0});
  EXPECT_EQ(std::bit_cast<uint32_t>(sum), 0U);
}

// Bits, with every NaN as one value: the sign and payload of a NaN made from non-NaN operands
// depend on which operand the processor takes first.
std::vector<uint32_t> bits_any_nan(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  for (const float value : values) out.push_back(std::isnan(value) ? 0x7FC00000U : std::bit_cast<uint32_t>(value));
  return out;
}

// The elements of a four-axis result in the order [N, H, W, O].
std::vector<float> channels_last_elements(const NdArray<float>& result, ConvOutputOrder order) {
  if (order == ConvOutputOrder::ChannelsLast) return elements_of(result);
  return elements_of(NdArray<float>::copy_of(result.view().permute({0, 2, 3, 1}).value()));
}

// Shapes of 32 output channels per group and more, so that the register tiles of 6 positions x
// 8, 16 or 32 channels (the vectors of each instruction set the processor has) run beside the
// remaining positions and channels, with more input channels per group than the tile marks at
// once and more taps than its weights of one pass hold; a quarter of the values are zeros of
// either sign, some infinite or NaN, and every fifth pixel of the input is zero in all its
// channels (as padding is), so that the marked steps of the two-dimensional form (zero inputs
// and weights skipped) fall inside and between the runs and whole positions sit some out;
// in either order of the output.
TEST(FloatConvolution, RegisterTilesWithZerosAndSpecialValues) {
  const Case cases[] = {{{1, 4, 5, 70}, {64, 2, 2, 70}, 1, 1, 1, 1, 1},
                        {{1, 3, 8, 140}, {72, 1, 3, 70}, 1, 2, 1, 1, 2},
                        {{2, 5, 9, 33}, {40, 2, 2, 33}, 2, 1, 1, 2, 1},
                        {{1, 6, 9, 24}, {48, 3, 3, 24}, 1, 1, 1, 1, 1}};
  std::mt19937 random(37);
  std::uniform_real_distribution<float> magnitude(0.125F, 2.0F);
  const float inf = std::numeric_limits<float>::infinity();
  const auto draw = [&] {
    const uint32_t pick = random() % 400;
    if (pick < 50) return 0.0F;
    if (pick < 100) return -0.0F;
    if (pick == 100) return inf;
    if (pick == 101) return -inf;
    if (pick == 102) return std::nanf("");
    return (random() & 1 ? -1.0F : 1.0F) * magnitude(random);
  };
  using vod_izodo::VectorIsa;
  for (const Case& c : cases) {
    NdArray<float> input = random_array<float>(c.input, draw);
    const size_t channels = c.input.back();
    for (size_t at = 0; at < input.size(); at += 5 * channels) {
      std::fill_n(input.elements().begin() + static_cast<ptrdiff_t>(at), channels, 0.0F);
    }
    const NdArray<float> weight = random_array<float>(c.weight, draw);
    std::vector<float> bias(c.weight[0]);
    for (float& b : bias) b = draw();
    const NdArray<float> bias_array = array({bias.size()}, bias);
    const uint64_t strides[] = {c.sh, c.sw};
    const uint64_t dilations[] = {c.dh, c.dw};
    const auto identity = [](size_t, float acc) { return acc; };
    const std::vector<float> every_product = naive<float>(
        c, input, weight, bias, 0.0F, [](size_t, float acc, float x, float w) { return acc + x * w; }, identity);
    const std::vector<float> skipping_zeros = naive<float>(
        c, input, weight, bias, 0.0F,
        [](size_t, float acc, float x, float w) { return x == 0.0F || w == 0.0F ? acc : acc + x * w; }, identity);
    for (const VectorIsa isa : {VectorIsa::Base, VectorIsa::Avx2, VectorIsa::Avx512}) {
      if (isa > vod_izodo::vector_isa()) break;
      for (const ConvOutputOrder order : {ConvOutputOrder::ChannelsLast, ConvOutputOrder::ChannelsFirst}) {
        SCOPED_TRACE(::testing::Message() << "instruction set: " << static_cast<int>(isa)
                                          << ", channels first: " << (order == ConvOutputOrder::ChannelsFirst));
        const NdArray<float> nd = convolution_reference<float>(input.view(), weight.view(), bias_array.view(), strides,
                                                               dilations, c.groups, order, isa)
                                      .value();
        EXPECT_EQ(bits_any_nan(channels_last_elements(nd, order)), bits_any_nan(every_product));
        const NdArray<float> two_d = convolution_2d_reference<float>(input.view(), weight.view(), bias_array.view(),
                                                                     c.sh, c.sw, c.dh, c.dw, c.groups, order, isa)
                                         .value();
        EXPECT_EQ(bits_any_nan(channels_last_elements(two_d, order)), bits_any_nan(skipping_zeros));
      }
    }
  }
}

// The naive loop that skips every product with a zero factor, as the two-dimensional form does.
std::vector<float> naive_skipping_zeros(const Case& c, const NdArray<float>& input, const NdArray<float>& weight,
                                        const std::vector<float>& bias) {
  return naive<float>(
      c, input, weight, bias, 0.0F,
      [](size_t, float acc, float x, float w) { return x == 0.0F || w == 0.0F ? acc : acc + x * w; },
      [](size_t, float acc) { return acc; });
}

// run(isa, order, threads) for each instruction set of the processor's tiles, both orders of
// the output, on one thread and on four.
template <class Run>
void over_tile_settings(Run run) {
  using vod_izodo::VectorIsa;
  for (const VectorIsa isa : {VectorIsa::Base, VectorIsa::Avx2, VectorIsa::Avx512}) {
    if (isa > vod_izodo::vector_isa()) break;
    for (const ConvOutputOrder order : {ConvOutputOrder::ChannelsLast, ConvOutputOrder::ChannelsFirst}) {
      for (const int threads : {1, 4}) run(isa, order, threads);
    }
  }
}

// Where no factor is infinite or NaN, no bias -0 or NaN and the float environment is the
// default one, the tiles of the two-dimensional form add the products that have a zero factor
// (they change no sum there); elsewhere they skip them. Both against the loop that skips them,
// bit for bit: data of the adding form (a quarter zeros of either sign, products that round to
// zeros, one output channel of zero weights, whose sums stay the bias), then the same data with
// one -0 bias (on the channel of zero weights), one infinite input, one NaN weight, and rounding
// down (where -0 + +0 is -0), each of which needs the skipping form. Shapes whose tiles of 8, 16 and 32
// channels run beside remaining channels and positions, with strides, dilations and groups; on
// one thread and on several, in either order of the output.
TEST(FloatConvolution, TilesThatAddZeroProductsEqualTheSkippingLoop) {
  const Case cases[] = {{{1, 6, 9, 20}, {48, 3, 3, 20}, 1, 1, 1, 1, 1},
                        {{2, 6, 11, 24}, {40, 2, 3, 12}, 1, 2, 2, 1, 2},
                        {{1, 7, 13, 9}, {35, 3, 2, 9}, 2, 1, 1, 3, 1}};
  enum class Variant { Adding, NegativeZeroBias, InfiniteInput, NanWeight, RoundingDown };
  const float inf = std::numeric_limits<float>::infinity();
  std::mt19937 random(38);
  std::uniform_real_distribution<float> magnitude(0.125F, 2.0F);
  const auto draw = [&] {
    const uint32_t pick = random() % 8;
    const float sign = random() & 1 ? -1.0F : 1.0F;
    if (pick == 0) return sign * 0.0F;
    if (pick == 1) return sign * 1e-25F * magnitude(random);  // products round to zeros
    return sign * magnitude(random);
  };
  using vod_izodo::VectorIsa;
  for (const Case& c : cases) {
    const NdArray<float> drawn_input = random_array<float>(c.input, draw);
    NdArray<float> drawn_weight = random_array<float>(c.weight, draw);
    const size_t per_channel = drawn_weight.size() / c.weight[0];
    std::fill_n(drawn_weight.elements().begin() + static_cast<ptrdiff_t>(per_channel), per_channel, 0.0F);
    std::vector<float> drawn_bias(c.weight[0]);
    for (float& b : drawn_bias) b = std::abs(draw());
    for (const Variant variant : {Variant::Adding, Variant::NegativeZeroBias, Variant::InfiniteInput,
                                  Variant::NanWeight, Variant::RoundingDown}) {
      NdArray<float> input = NdArray<float>::copy_of(drawn_input.view());
      NdArray<float> weight = NdArray<float>::copy_of(drawn_weight.view());
      std::vector<float> bias = drawn_bias;
      if (variant == Variant::NegativeZeroBias) bias[1] = -0.0F;
      if (variant == Variant::RoundingDown) bias[1] = 0.0F;
      if (variant == Variant::InfiniteInput) input.elements()[input.size() / 2] = inf;
      if (variant == Variant::NanWeight) weight.elements()[weight.size() / 3] = std::nanf("");
      const NdArray<float> bias_array = array({bias.size()}, bias);
      // The environment of the calling thread, which the one-thread runs compute on.
      const unsigned environment = _mm_getcsr();
      if (variant == Variant::RoundingDown) _mm_setcsr((environment & ~(3U << 13)) | 1U << 13);
      const std::vector<float> expected = naive_skipping_zeros(c, input, weight, bias);
      over_tile_settings([&](VectorIsa isa, ConvOutputOrder order, int threads) {
        if (variant == Variant::RoundingDown && threads > 1) return;
        SCOPED_TRACE(::testing::Message() << "case " << &c - cases << ", variant " << static_cast<int>(variant)
                                          << ", instruction set " << static_cast<int>(isa) << ", channels first "
                                          << (order == ConvOutputOrder::ChannelsFirst) << ", threads " << threads);
        tbb::task_arena arena(threads);
        const NdArray<float> result = arena.execute([&] {
          return convolution_2d_reference<float>(input.view(), weight.view(), bias_array.view(), c.sh, c.sw, c.dh, c.dw,
                                                 c.groups, order, isa)
              .value();
        });
        EXPECT_EQ(bits_any_nan(channels_last_elements(result, order)), bits_any_nan(expected));
      });
      _mm_setcsr(environment);
    }
  }
}

// Rows known to be zeros (ZeroRows, as the padding of a Conv2d) take no products in the tiles
// that lie in them, and change no sum: against the loop that skips zero products, bit for bit,
// with rows of zeros at the top and bottom of the input. Tiles whose positions cross output rows
// (so that only some of their inputs lie in the zeros), strides and dilations that take a kernel
// row into the zeros for some output rows only, runs of taps that span input rows (an input as
// wide as the kernel), groups, two batches; on one thread and on several, in either order.
TEST(FloatConvolution, TilesLeaveOutRowsKnownToBeZeros) {
  struct ZeroCase {
    Case c;
    ZeroRows zero;
  };
  const ZeroCase cases[] = {{{{2, 9, 10, 20}, {32, 3, 3, 20}, 1, 1, 1, 1, 1}, {1, 1}},
                            {{{1, 12, 9, 16}, {16, 3, 2, 16}, 2, 1, 2, 1, 1}, {3, 2}},
                            {{{1, 8, 3, 16}, {16, 3, 3, 16}, 1, 1, 1, 1, 1}, {2, 2}},
                            {{{1, 8, 8, 32}, {32, 2, 2, 16}, 1, 1, 1, 1, 2}, {1, 2}},
                            {{{1, 7, 13, 8}, {16, 3, 3, 8}, 1, 2, 1, 1, 1}, {7, 0}}};
  std::mt19937 random(40);
  std::uniform_real_distribution<float> magnitude(0.125F, 2.0F);
  const auto draw = [&] { return (random() & 1 ? -1.0F : 1.0F) * magnitude(random); };
  for (const auto& [c, zero] : cases) {
    NdArray<float> input = random_array<float>(c.input, draw);
    const size_t row = c.input[2] * c.input[3];
    for (size_t b = 0; b < c.input[0]; ++b) {
      float* image = input.elements().data() + b * c.input[1] * row;
      std::fill_n(image, zero.top * row, 0.0F);
      std::fill_n(image + (c.input[1] - zero.bottom) * row, zero.bottom * row, 0.0F);
    }
    const NdArray<float> weight = random_array<float>(c.weight, draw);
    std::vector<float> bias(c.weight[0]);
    for (float& b : bias) b = draw();
    const NdArray<float> bias_array = array({bias.size()}, bias);
    const std::vector<float> expected = naive_skipping_zeros(c, input, weight, bias);
    over_tile_settings([&](vod_izodo::VectorIsa isa, ConvOutputOrder order, int threads) {
      SCOPED_TRACE(::testing::Message() << "input " << ::testing::PrintToString(c.input) << ", instruction set "
                                        << static_cast<int>(isa) << ", channels first "
                                        << (order == ConvOutputOrder::ChannelsFirst) << ", threads " << threads);
      tbb::task_arena arena(threads);
      const NdArray<float> result = arena.execute([&] {
        return convolution_2d_reference<float>(input.view(), weight.view(), bias_array.view(), c.sh, c.sw, c.dh, c.dw,
                                               c.groups, order, isa, true, zero)
            .value();
      });
      EXPECT_EQ(float_bits(channels_last_elements(result, order)), float_bits(expected));
    });
  }
}

// A thread keeps the panels of the weights it packed last. Calls that each differ from the one
// before in one thing the panels depend on: bytes changed in place, the same weights as those of
// two groups, the same memory seen in another order, a weight made infinite, narrower tiles;
// each against the loop (every product added, and the two-dimensional form that skips zero
// products).
TEST(FloatConvolution, KeptWeightPanelsFollowTheWeights) {
  std::mt19937 random(39);
  std::uniform_real_distribution<float> value(-2.0F, 2.0F);
  const auto draw = [&] { return value(random); };
  NdArray<float> weight = random_array<float>({24, 2, 2, 8}, draw);
  std::vector<float> bias(24);
  for (float& b : bias) b = draw();
  const NdArray<float> bias_array = array({bias.size()}, bias);
  // Zeros in the inputs, so that adding the products of an infinite weight differs from skipping.
  NdArray<float> input = random_array<float>({1, 5, 6, 8}, draw);
  for (size_t at = 0; at < input.size(); at += 7) input.elements()[at] = 0.0F;
  NdArray<float> wide_input = random_array<float>({1, 5, 6, 16}, draw);
  for (size_t at = 0; at < wide_input.size(); at += 7) wide_input.elements()[at] = 0.0F;
  const auto every = [](size_t, float acc, float x, float w) { return acc + x * w; };
  const auto skipping = [](size_t, float acc, float x, float w) { return x == 0.0F || w == 0.0F ? acc : acc + x * w; };
  const auto identity = [](size_t, float acc) { return acc; };
  const uint64_t ones[] = {1, 1};
  using vod_izodo::VectorIsa;
  struct Step {
    const char* name;
    bool changed, grouped, swapped, infinite;
    VectorIsa tiles;
  };
  const Step steps[] = {{"first", false, false, false, false, vod_izodo::vector_isa()},
                        {"changed", true, false, false, false, vod_izodo::vector_isa()},
                        {"grouped", false, true, false, false, vod_izodo::vector_isa()},
                        {"swapped", false, true, true, false, vod_izodo::vector_isa()},
                        {"infinite", false, true, true, true, vod_izodo::vector_isa()},
                        {"narrower tiles", false, true, true, true, VectorIsa::Base}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.changed) weight.elements()[5] += 1.0F;
    if (step.infinite) weight.elements()[17] = std::numeric_limits<float>::infinity();
    // The kernel's rows and columns swapped: the same memory and shape in other strides.
    const base::NdView<float> view = step.swapped ? weight.view().permute({0, 2, 1, 3}).value() : weight.view();
    const NdArray<float> read = NdArray<float>::copy_of(view);
    const uint64_t groups = step.grouped ? 2 : 1;
    const NdArray<float>& x = step.grouped ? wide_input : input;
    const Case c{{1, 5, 6, groups * 8}, {24, 2, 2, 8}, 1, 1, 1, 1, groups};
    const NdArray<float> nd = convolution_reference<float>(x.view(), view, bias_array.view(), ones, ones, groups,
                                                           ConvOutputOrder::ChannelsLast, step.tiles)
                                  .value();
    EXPECT_EQ(bits_any_nan(elements_of(nd)), bits_any_nan(naive<float>(c, x, read, bias, 0.0F, every, identity)));
    const NdArray<float> two_d = convolution_2d_reference<float>(x.view(), view, bias_array.view(), 1, 1, 1, 1, groups,
                                                                 ConvOutputOrder::ChannelsLast, step.tiles)
                                     .value();
    EXPECT_EQ(bits_any_nan(elements_of(two_d)),
              bits_any_nan(naive<float>(c, x, read, bias, 0.0F, skipping, identity)));
  }
}

TEST(FloatConvolution, Bf16RoundsEveryProductAndSum) {
  const auto b = [](uint16_t bits) { return bf16::from_bits(bits); };
  const bf16 sixteenth = b(0x3D80);  // 2^-4: each product is 2^-8
  const NdArray<bf16> input = array<bf16>({1, 1, 1, 2}, {sixteenth, sixteenth});
  const NdArray<bf16> weight = array<bf16>({1, 1, 1, 2}, {sixteenth, sixteenth});
  const NdArray<bf16> bias = array<bf16>({1}, {b(0x3F80)});
  const uint64_t ones[] = {1, 1};
  const auto sum = convolution_reference<bf16>(input.view(), weight.view(), bias.view(), ones, ones, 1);
  EXPECT_EQ(sum->get({0, 0, 0, 0}).bits, 0x3F80);
  // A signalling NaN comes out quiet with its payload.
  const NdArray<bf16> nan_input = array<bf16>({1, 1, 1, 1}, {b(0x7F81)});
  const NdArray<bf16> one = array<bf16>({1, 1, 1, 1}, {b(0x3F80)});
  EXPECT_EQ(convolution_2d_reference<bf16>(nan_input.view(), one.view(), array<bf16>({1}, {b(0)}).view(), 1, 1, 1, 1, 1)
                ->get({0, 0, 0, 0})
                .bits,
            0x7FC1);
}

TEST(FloatConvolution, EdgeShapes) {
  const uint64_t ones[] = {1, 1};
  // Filter depth 0: every element is the bias.
  const auto empty_input = NdArray<float>::filled({1, 2, 2, 0}).value();
  const auto empty_weight = NdArray<float>::filled({2, 1, 1, 0}).value();
  const NdArray<float> bias = array<float>({2}, {1.5F, -2.0F});
  const auto biases = convolution_reference<float>(empty_input.view(), empty_weight.view(), bias.view(), ones, ones, 1);
  EXPECT_EQ(elements_of(biases.value()), (std::vector<float>{1.5F, -2.0F, 1.5F, -2.0F, 1.5F, -2.0F, 1.5F, -2.0F}));
  // No batch: nothing is read.
  const auto no_batch = NdArray<float>::filled({0, 3, 3, 1}).value();
  const auto weight = NdArray<float>::filled({2, 2, 2, 1}, 1.0F).value();
  const auto empty = convolution_2d_reference<float>(no_batch.view(), weight.view(), bias.view(), 1, 1, 1, 1, 1);
  EXPECT_EQ(shape_of(empty.value()), (Shape{0, 2, 2, 2}));
  // Fewer output channels than groups: all stay +0.
  const auto input = NdArray<float>::filled({1, 2, 2, 3}, 1.0F).value();
  const auto one_filter = NdArray<float>::filled({2, 1, 1, 1}, 1.0F).value();
  const auto unwritten = convolution_reference<float>(input.view(), one_filter.view(), bias.view(), ones, ones, 3);
  EXPECT_EQ(elements_of(unwritten.value()), std::vector<float>(8, 0.0F));
}

TEST(FloatConvolution, RefusedArguments) {
  const auto input = NdArray<float>::filled({1, 3, 3, 4}, 1.0F).value();
  const auto weight = NdArray<float>::filled({2, 2, 2, 2}, 1.0F).value();
  const auto bias = NdArray<float>::filled({2}).value();
  const auto short_bias = NdArray<float>::filled({1}).value();
  const auto rank1 = NdArray<float>::filled({4}).value();
  const auto rank0 = NdArray<float>::filled({}).value();
  const auto depth0 = NdArray<float>::filled({1, 3, 3, 0}).value();
  const auto weight0 = NdArray<float>::filled({2, 2, 2, 0}).value();
  const uint64_t ones[] = {1, 1};
  const uint64_t one[] = {1};
  const auto nd = [&](const NdArray<float>& in, const NdArray<float>& w, const NdArray<float>& b,
                      std::span<const uint64_t> strides, std::span<const uint64_t> dilations, uint64_t groups) {
    return convolution_reference<float>(in.view(), w.view(), b.view(), strides, dilations, groups).error().message();
  };
  const std::pair<std::string, std::string> cases[] = {
      {nd(input, rank1, bias, ones, ones, 2), "input ndim(4) is not equal to weight ndim(1)."},
      {nd(input, weight, bias, ones, ones, 1), "input depth(4) is not equal to weight depth(2) * groups(1)."},
      {nd(input, weight, bias, ones, one, 2), "stride length(2) is not equal to dilation length(1)."},
      {nd(input, weight, bias, one, one, 2), "stride length(1) is not equal to input ndim(4) - 2."},
      {nd(rank1, rank1, bias, {}, {}, 1), "stride length(0) is not equal to input ndim(1) - 2."},
      {nd(rank0, rank0, bias, {}, {}, 1), "input and weight must have at least one axis"},
      {nd(depth0, weight0, bias, ones, ones, 0), "groups must not be 0"},
      {nd(input, weight, short_bias, ones, ones, 2), "bias length(1) is less than the output channels computed(2)"},
      {convolution_2d_reference<float>(input.view(), weight.view(), bias.view(), 1, 1, 1, 1, 1).error().message(),
       "input depth(4) should be equal to filter depth(2) * groups(1)"},
      {convolution_2d_reference<float>(depth0.view(), weight0.view(), bias.view(), 1, 1, 1, 1, 0).error().message(),
       "groups must not be 0"},
      {convolution_2d_reference<float>(rank1.view(), weight.view(), bias.view(), 1, 1, 1, 1, 1).error().message(),
       "input ndim(1) and weight ndim(4) should both be 4"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(message, expected);
}

// Quantized: per-channel requantization of random 8-bit data against the naive loop.
template <class T>
void check_quantized_against_naive(uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  const auto draw = [&] { return static_cast<T>(byte(random)); };
  for (const Case& c : kCases) {
    const NdArray<T> input = random_array<T>(c.input, draw);
    const NdArray<T> weight = random_array<T>(c.weight, draw);
    ChannelRequantizeParams params;
    params.input_zero_point = byte(random);
    params.output_zero_point = byte(random) / 2;
    std::vector<int32_t> bias(c.weight[0]);
    for (size_t oc = 0; oc < c.weight[0]; ++oc) {
      const QuantizedMultiplier m = quantize_multiplier(std::uniform_real_distribution<double>(1e-4, 2e-3)(random));
      params.multipliers.push_back(m.multiplier);
      params.shifts.push_back(m.shift);
      params.weight_zero_points.push_back(byte(random));
      bias[oc] = static_cast<int32_t>(random() % 20001) - 10000;
    }
    const std::vector<T> expected = naive<int64_t>(
        c, input, weight, std::vector<int64_t>(bias.begin(), bias.end()), T{0},
        [&](size_t oc, int64_t acc, T x, T w) {
          return acc + (int64_t{w} - params.weight_zero_points[oc]) * (int64_t{x} - params.input_zero_point);
        },
        [&](size_t oc, int64_t acc) {
          const int32_t y =
              multiply_by_quantized_multiplier(static_cast<int32_t>(acc), params.multipliers[oc], params.shifts[oc]) +
              params.output_zero_point;
          return static_cast<T>(std::clamp<int32_t>(y, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        });
    const NdArray<int32_t> bias_array = array({bias.size()}, bias);
    const uint64_t strides[] = {c.sh, c.sw};
    const uint64_t dilations[] = {c.dh, c.dw};
    const NdArray<T> nd = quantized_convolution_reference<T>(params, input.view(), weight.view(), bias_array.view(),
                                                             strides, dilations, c.groups)
                              .value();
    EXPECT_EQ(shape_of(nd), output_shape(c));
    EXPECT_EQ(elements_of(nd), expected);
    if (c.weight[0] % c.groups != 0) continue;  // refused by the two-dimensional form
    const NdArray<T> two_d = quantized_convolution_2d_reference<T>(params, input.view(), weight.view(),
                                                                   bias_array.view(), c.sh, c.sw, c.dh, c.dw, c.groups)
                                 .value();
    EXPECT_EQ(elements_of(two_d), expected);
  }
}

TEST(QuantizedConvolution, MatchesNaiveLoop) {
  check_quantized_against_naive<int8_t>(110);
  check_quantized_against_naive<uint8_t>(111);
}

ChannelRequantizeParams unit_params(size_t channels, int32_t input_zero_point = 0, int32_t output_zero_point = 0) {
  ChannelRequantizeParams params;
  params.multipliers.assign(channels, 1073741824);  // 1.0 with shift 1
  params.shifts.assign(channels, 1);
  params.weight_zero_points.assign(channels, 0);
  params.input_zero_point = input_zero_point;
  params.output_zero_point = output_zero_point;
  return params;
}

// Every partial sum is tested, in the weight's order: 2^31 - 1000 + 1000 fails although
// the total with the next product (-1000) would fit.
TEST(QuantizedConvolution, AccumulationOverflowIsAnError) {
  const struct {
    int32_t bias;
    std::vector<int8_t> input, weight;
    std::string expected;
  } cases[] = {
      {2147483647, {1, 0}, {1, 1}, "overflow occurred during accumulation, bias: 2147483647"},
      {-2147483647 - 1, {-1, 0}, {1, 1}, "overflow occurred during accumulation, bias: -2147483648"},
      {2147483648 - 1000, {100, -100}, {10, 10}, "overflow occurred during accumulation, bias: 2147482648"},
  };
  const uint64_t ones[] = {1, 1};
  for (const auto& [bias, input_values, weight_values, expected] : cases) {
    const NdArray<int8_t> input = array<int8_t>({1, 1, 1, 2}, input_values);
    const NdArray<int8_t> weight = array<int8_t>({1, 1, 1, 2}, weight_values);
    const NdArray<int32_t> bias_array = array<int32_t>({1}, {bias});
    EXPECT_EQ(quantized_convolution_reference<int8_t>(unit_params(1), input.view(), weight.view(), bias_array.view(),
                                                      ones, ones, 1)
                  .error()
                  .message(),
              expected);
    EXPECT_EQ(quantized_convolution_2d_reference<int8_t>(unit_params(1), input.view(), weight.view(), bias_array.view(),
                                                         1, 1, 1, 1, 1)
                  .error()
                  .message(),
              expected);
  }
}

TEST(QuantizedConvolution, ZeroPointsChannelListsAndSaturation) {
  // Signed: x' = -128 - 5 = -133; unsigned: x' = 200 - 5 = 195; the output saturates.
  const std::span<const uint64_t> none;
  const NdArray<int32_t> zero_bias = array<int32_t>({1}, {0});
  EXPECT_EQ(quantized_convolution_reference<int8_t>(unit_params(1, 5), array<int8_t>({1, 1}, {-128}).view(),
                                                    array<int8_t>({1, 1}, {1}).view(), zero_bias.view(), none, none, 1)
                ->get({0, 0}),
            -128);
  EXPECT_EQ(
      quantized_convolution_reference<uint8_t>(unit_params(1, 5, 3), array<uint8_t>({1, 1}, {200}).view(),
                                               array<uint8_t>({1, 1}, {1}).view(), zero_bias.view(), none, none, 1)
          ->get({0, 0}),
      198);
  // Four channels with two-entry lists: every channel uses entry 0.
  ChannelRequantizeParams two = unit_params(2);
  two.multipliers[1] = 0;
  two.weight_zero_points = {1, 9};
  const NdArray<uint8_t> filters = array<uint8_t>({4, 1}, {2, 3, 4, 5});
  const NdArray<int32_t> bias4 = array<int32_t>({4}, {0, 0, 0, -300});
  EXPECT_EQ(elements_of(quantized_convolution_reference<uint8_t>(two, array<uint8_t>({1, 1}, {10}).view(),
                                                                 filters.view(), bias4.view(), none, none, 1)
                            .value()),
            (std::vector<uint8_t>{10, 20, 30, 0}));
  // Filter depth 0: the bias requantized and offset.
  EXPECT_EQ(
      elements_of(quantized_convolution_reference<int8_t>(
                      unit_params(1, 0, -7), NdArray<int8_t>::filled({2, 0}).value().view(),
                      NdArray<int8_t>::filled({1, 0}).value().view(), array<int32_t>({1}, {200}).view(), none, none, 1)
                      .value()),
      (std::vector<int8_t>{127, 127}));
  // No output channels: a per-channel record of no entries serves them, and the output is empty.
  const ChannelRequantizeParams no_channels = unit_params(0);
  const NdArray<int32_t> no_bias = NdArray<int32_t>::filled({0}).value();
  const auto nd_empty = quantized_convolution_reference<int8_t>(
      no_channels, NdArray<int8_t>::filled({2, 3}).value().view(), NdArray<int8_t>::filled({0, 3}).value().view(),
      no_bias.view(), none, none, 1);
  ASSERT_TRUE(nd_empty.has_value()) << nd_empty.error().message();
  EXPECT_EQ(std::vector<size_t>(nd_empty->shape().begin(), nd_empty->shape().end()), (std::vector<size_t>{2, 0}));
  const auto two_d_empty = quantized_convolution_2d_reference<uint8_t>(
      no_channels, NdArray<uint8_t>::filled({3, 3, 4}).value().view(),
      NdArray<uint8_t>::filled({0, 2, 2, 2}).value().view(), no_bias.view(), 1, 1, 1, 1, 2);
  ASSERT_TRUE(two_d_empty.has_value()) << two_d_empty.error().message();
  EXPECT_EQ(std::vector<size_t>(two_d_empty->shape().begin(), two_d_empty->shape().end()),
            (std::vector<size_t>{2, 2, 0}));
}

TEST(QuantizedConvolution, RefusedArguments) {
  const auto input = NdArray<int8_t>::filled({1, 3, 3, 4}).value();
  const auto input5 = NdArray<int8_t>::filled({1, 1, 3, 3, 4}).value();
  const auto weight = NdArray<int8_t>::filled({4, 2, 2, 2}).value();
  const auto depth0 = NdArray<int8_t>::filled({1, 3, 3, 0}).value();
  const auto weight0 = NdArray<int8_t>::filled({2, 2, 2, 0}).value();
  const auto bias = NdArray<int32_t>::filled({4}).value();
  const auto short_bias = NdArray<int32_t>::filled({3}).value();
  const uint64_t ones[] = {1, 1};
  ChannelRequantizeParams empty;
  ChannelRequantizeParams ragged = unit_params(4);
  ragged.shifts.pop_back();
  const auto nd = [&](const ChannelRequantizeParams& params, const NdArray<int8_t>& in, const NdArray<int8_t>& w,
                      const NdArray<int32_t>& b, uint64_t groups) {
    return quantized_convolution_reference<int8_t>(params, in.view(), w.view(), b.view(), ones, ones, groups)
        .error()
        .message();
  };
  const auto two_d = [&](const ChannelRequantizeParams& params, const NdArray<int8_t>& in, const NdArray<int8_t>& w,
                         const NdArray<int32_t>& b, uint64_t dilation, uint64_t groups) {
    return quantized_convolution_2d_reference<int8_t>(params, in.view(), w.view(), b.view(), 1, 1, dilation, 1, groups)
        .error()
        .message();
  };
  const std::pair<std::string, std::string> cases[] = {
      {nd(unit_params(4), input, weight, bias, 1), "input depth(4) is not equal to weight depth(2) * groups(1)."},
      {nd(unit_params(2), depth0, weight0, bias, 0), "groups must not be 0"},
      {nd(empty, input, weight, bias, 2), "the requantization record has no multipliers"},
      {nd(ragged, input, weight, bias, 2),
       "the requantization record's multipliers(4), shifts(3) and weight zero points(4) differ in length"},
      {nd(unit_params(4), input, weight, short_bias, 2), "bias length(3) is less than the output channels computed(4)"},
      {two_d(unit_params(4), input5, weight, bias, 1, 2), "the number of dimensions should be 3 or 4."},
      {two_d(unit_params(4), input, weight, bias, 1, 1), "filter depth(2) should be equal to input group depth(4 / 1)"},
      {two_d(unit_params(2), depth0, weight0, bias, 1, 0), "groups must not be 0"},
      {two_d(unit_params(4), depth0, NdArray<int8_t>::filled({3, 2, 2, 0}).value(), bias, 1, 2),
       "output channels(3) should be a multiple of groups(2)"},
      {two_d(unit_params(4), input, weight, bias, 0, 2), "dilation height(0) and width(1) should not be 0"},
      {two_d(unit_params(4), input, weight, short_bias, 1, 2),
       "bias length(3) is less than the output channels computed(4)"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(message, expected);
}

// Captures the messages of the convolution's trace events.
class TraceRecorder : public base::log::Subscriber {
 public:
  void on_event(const base::log::Event& event) override {
    messages.push_back(fmt::format("{}|{}|{}", event.target, event.span ? event.span->name : "-", event.message));
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}
  std::vector<std::string> messages;
};

TEST(QuantizedConvolution2d, DebugTraceOfEveryOutputElement) {
  const auto recorder = std::make_shared<TraceRecorder>();
  const auto previous = base::log::set_subscriber(recorder);
  const base::log::LevelFilter previous_level = base::log::max_level();
  base::log::set_max_level(base::log::LevelFilter::Debug);
  ChannelRequantizeParams params = unit_params(1, 0, 300);
  params.slice = 7;
  // Rank 3 input [4, 1, 1]: output rows 0 and 1 with stride 2.
  const NdArray<uint8_t> input = array<uint8_t>({4, 1, 1}, {1, 2, 3, 4});
  const NdArray<uint8_t> weight = array<uint8_t>({1, 2, 1, 1}, {1, 255});
  const auto output = quantized_convolution_2d_reference<uint8_t>(params, input.view(), weight.view(),
                                                                  array<int32_t>({1}, {-1}).view(), 2, 1, 1, 1, 1);
  base::log::set_subscriber(previous);
  base::log::set_max_level(previous_level);
  ASSERT_EQ(shape_of(output.value()), (Shape{2, 1, 1}));
  EXPECT_EQ(elements_of(*output), (std::vector<uint8_t>{255, 255}));
  const std::string padding(28, ' ');
  ASSERT_EQ(recorder->messages.size(), 4U);
  EXPECT_EQ(recorder->messages[2],
            "npu_alu::quantization::convolution|conv_calc|\nslice:  NxHP[7],\ncommon: G[0], |C|=1,\ninput:  "
            "H[1.._+2]W[0.._+1],\noutput: H[2]W[0]C[0],\ninput_slice X weight_slice: \n0:\t(3,1), (4,FF), "
            ",\nbias: FFFFFFFF,\n" +
                padding);
  EXPECT_EQ(recorder->messages[3],
            "npu_alu::quantization::convolution|conv_calc|\nacc: 1022,\nquantized: 1322 (multiplier(1073741824), "
            "left_shift(1), output_offset(300)),\n" +
                padding);
}

TEST(QuantizedConvolution2d, RankThreeEqualsRankFour) {
  std::mt19937 random(5);
  const auto draw = [&] { return static_cast<int8_t>(random()); };
  const NdArray<int8_t> input = random_array<int8_t>({5, 5, 8}, draw);
  const NdArray<int8_t> weight = random_array<int8_t>({4, 3, 3, 8}, draw);
  const NdArray<int32_t> bias = array<int32_t>({4}, {1, 2, 3, 4});
  ChannelRequantizeParams params = unit_params(1);
  params.multipliers = {1518500250};
  params.shifts = {-10};
  const NdArray<int8_t> three =
      quantized_convolution_2d_reference<int8_t>(params, input.view(), weight.view(), bias.view(), 1, 1, 1, 1, 1)
          .value();
  const NdArray<int8_t> four =
      quantized_convolution_2d_reference<int8_t>(params, input.view().reshape({1, 5, 5, 8}).value(), weight.view(),
                                                 bias.view(), 1, 1, 1, 1, 1)
          .value();
  EXPECT_EQ(shape_of(three), (Shape{3, 3, 4}));
  EXPECT_EQ(shape_of(four), (Shape{1, 3, 3, 4}));
  EXPECT_EQ(elements_of(three), elements_of(four));
}

}  // namespace
}  // namespace npu_alu
