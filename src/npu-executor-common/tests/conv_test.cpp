#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "executor_test_support.h"
#include "npu-executor-common/conv/conv.h"
#include "npu-executor-common/conv/relayout.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-ir-common/axis/axis_label.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/shape/labeled_shape.h"
#include "vod-izodo/pad.h"

namespace npu_executor_common {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the kernel test helpers
using npu_ir_common::AxisLabel;
using npu_ir_common::ElementType;
using npu_ir_common::QuantizationInfo;

// Indices 0..3: input, filter, bias, output.
npu_ir::op::Conv conv_op(std::vector<npu_ir_common::GeneralPadding> padding, std::vector<uint64_t> stride,
                         std::vector<uint64_t> dilation, uint64_t groups = 1) {
  return {TensorIndex{0},
          TensorIndex{1},
          TensorIndex{2},
          TensorIndex{3},
          std::move(padding),
          std::move(stride),
          std::move(dilation),
          {},
          groups};
}

npu_ir::op::Conv2d conv_2d_op(npu_ir_common::Padding padding, uint64_t groups = 1) {
  return {TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, padding, {1, 1}, {1, 1}, {}, groups};
}

// One parameter of scale 1 and the zero point given (Int8: codes -128..127, Uint8: 0..255).
ElementType unit_scale_type(ElementKind kind, int32_t zero_point) {
  const double min = (kind == ElementKind::Int8 ? -128.0 : 0.0) - zero_point;
  return ElementType(kind, QuantizationInfo{{{min, min + 255.0}}, {}});
}

// The bias type of the 8-bit convolutions (its quantization is not read).
const ElementType kBiasInt32(ElementKind::Int32, QuantizationInfo{{{-1.0, 1.0}}, {}});

std::string conv_outcome(const base::Result<IrBuffer, base::Report>& result) {
  return result ? "ok" : result.error().message();
}

// Integer-valued data, so that every order of summation gives the same floats.
std::vector<float> integer_pattern(size_t n, int modulus) {
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<float>(static_cast<int>((i * 7) % modulus) - modulus / 2);
  return values;
}

// The direct definition of a 2-d convolution on NCHW data with symmetric padding, stride 1.
std::vector<float> direct_conv(const std::vector<float>& x, const std::vector<float>& w, const std::vector<float>& b,
                               size_t c, size_t h, size_t wd, size_t m, size_t k, size_t pad) {
  const size_t oh = h + 2 * pad - k + 1;
  const size_t ow = wd + 2 * pad - k + 1;
  std::vector<float> out(m * oh * ow);
  for (size_t o = 0; o < m; ++o) {
    for (size_t i = 0; i < oh; ++i) {
      for (size_t j = 0; j < ow; ++j) {
        float acc = b[o];
        for (size_t ci = 0; ci < c; ++ci) {
          for (size_t ki = 0; ki < k; ++ki) {
            for (size_t kj = 0; kj < k; ++kj) {
              const auto y = static_cast<ptrdiff_t>(i + ki) - static_cast<ptrdiff_t>(pad);
              const auto z = static_cast<ptrdiff_t>(j + kj) - static_cast<ptrdiff_t>(pad);
              if (y < 0 || z < 0 || y >= static_cast<ptrdiff_t>(h) || z >= static_cast<ptrdiff_t>(wd)) continue;
              acc += x[(ci * h + static_cast<size_t>(y)) * wd + static_cast<size_t>(z)] *
                     w[((o * c + ci) * k + ki) * k + kj];
            }
          }
        }
        out[(o * oh + i) * ow + j] = acc;
      }
    }
  }
  return out;
}

TEST(Conv, Float32MatchesTheDirectDefinitionAndChecksTheDeclaredShape) {
  const std::vector<float> x = integer_pattern(75, 9);
  const std::vector<float> w = integer_pattern(216, 5);
  const std::vector<float> b = integer_pattern(8, 7);
  const auto map_with_output = [&](std::vector<uint64_t> output) {
    return map_of({f32({1, 3, 5, 5}, x), f32({8, 3, 3, 3}, w), f32({8}, b), f32(std::move(output))});
  };
  const npu_ir::op::Conv conv = conv_op({{1, 1}, {1, 1}}, {1, 1}, {1, 1});
  const auto result = calculate_conv(conv, map_with_output({1, 8, 5, 5}));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(values_of(*result), direct_conv(x, w, b, 3, 5, 5, 8, 3, 1));
  EXPECT_EQ(conv_outcome(calculate_conv(conv, map_with_output({1, 8, 4, 4}))),
            "output shape([1, 8, 5, 5]) is not equal to expected shape([1, 8, 4, 4])");

  // The dispatch reaches the kernel.
  const npu_ir::OperatorOption option(conv);
  const auto dispatched = calculate_inner(option, map_with_output({1, 8, 5, 5}));
  ASSERT_TRUE(dispatched);
  EXPECT_EQ(values_of(*dispatched), values_of(*result));
}

// An output stored with its spatial axes in the other order, or with gaps and an offset,
// receives each value at its own position.
TEST(Conv, StridedOutputsReceiveTheValuesAtTheirPositions) {
  const npu_ir::op::Conv conv = conv_op({{0, 0}, {0, 0}}, {1, 1}, {1, 1});
  const struct {
    npu_ir_common::Shape shape;
    std::vector<float> stored;
  } cases[] = {
      {strided({{1, 6}, {1, 6}, {2, 1}, {3, 2}}), {10, 40, 20, 50, 30, 60}},
      {strided({{1, 8}, {1, 8}, {2, 4}, {3, 1}}, 1), {0, 10, 20, 30, 0, 40, 50, 60}},
  };
  for (const auto& c : cases) {
    const TensorLikeMap map = map_of({f32({1, 1, 2, 3}, {1, 2, 3, 4, 5, 6}), f32({1, 1, 1, 1}, {10}), f32({1}, {0}),
                                      TensorLike(c.shape, ElementKind::Float32)});
    const auto result = calculate_conv(conv, map);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(values_of(*result), c.stored);
  }
}

TEST(Conv, QuantizedOutputShapeIsChecked) {
  const ElementType i8 = unit_scale_type(ElementKind::Int8, 0);
  TensorLikeMap map =
      map_of({tensor(dims({1, 3, 5, 5}), i8, std::vector<int8_t>(75, 1)),
              tensor(dims({8, 3, 3, 3}), i8, std::vector<int8_t>(216, 1)),
              tensor(dims({8}), kBiasInt32, std::vector<int32_t>(8, 0)), TensorLike(dims({1, 8, 4, 4}), i8)});
  EXPECT_EQ(conv_outcome(calculate_conv(conv_op({{1, 1}, {1, 1}}, {1, 1}, {1, 1}), map)),
            "output shape([1, 8, 5, 5]) is not equal to expected shape([1, 8, 4, 4])");
}

TEST(Conv, GroupsReadTheirOwnInputChannels) {
  // Input channel 0 holds ones, channel 1 hundreds; every weight is 1.
  std::vector<float> x(50, 1.0F);
  std::fill(x.begin() + 25, x.end(), 100.0F);
  TensorLikeMap map = map_of({f32({1, 2, 5, 5}, x), f32({4, 1, 3, 3}, std::vector<float>(36, 1.0F)),
                              f32({4}, {0, 0, 0, 0}), f32({1, 4, 3, 3})});
  const auto result = calculate_conv(conv_op({{1, 1}, {1, 1}}, {2, 2}, {1, 1}, 2), map);
  ASSERT_TRUE(result) << result.error().message();
  const std::vector<float> out = values_of(*result);
  ASSERT_EQ(out.size(), 36U);
  // The corner window covers 4 input cells, the centre one 9.
  for (size_t m = 0; m < 4; ++m) {
    const float scale = m < 2 ? 1.0F : 100.0F;
    EXPECT_EQ(out[m * 9 + 0], 4 * scale) << m;
    EXPECT_EQ(out[m * 9 + 4], 9 * scale) << m;
  }
}

TEST(Conv, RefusedOperandsAreErrors) {
  const auto float_map = [](std::vector<uint64_t> input, std::vector<uint64_t> filter) {
    return map_of({f32(input, std::vector<float>(128, 1.0F)), f32(filter, std::vector<float>(128, 1.0F)), f32({1}, {0}),
                   f32({1, 1, 1, 1})});
  };
  const TensorLike f16(dims({1}), ElementKind::Float16);
  const ElementType u8 = unit_scale_type(ElementKind::Uint8, 300);
  const struct {
    npu_ir::op::Conv conv;
    TensorLikeMap map;
    std::string message;
  } cases[] = {
      {conv_op({{0, 0}}, {1}, {1}), map_of({f16, f16, f16, f16}),
       "not implemented: (Float16, Float16, Float16, Float16)"},
      {conv_op({{0, 0}, {0, 1}}, {1, 1}, {1, 2}), float_map({1, 1, 4, 3}, {1, 1, 3, 3}), "input(4) >= kernel(5)"},
      {conv_op({{0, 0}, {0, 0}}, {1, 1}, {1, 1}), float_map({1, 1, 4, 3}, {1, 1, 0, 3}), "kernel(0) > 0"},
      {conv_op({{0, 0}, {0, 0}}, {1, 0}, {1, 1}), float_map({1, 1, 4, 3}, {1, 1, 3, 3}), "stride(0) > 0"},
      // Paddings too large for memory: a count past the signed 64-bit range pads, never crops,
      // and sizes whose product wraps to 0 are not taken for a small input.
      {conv_op({{0, 0}, {0, UINT64_MAX}}, {1, 1}, {1, 1}), float_map({1, 1, 4, 3}, {1, 1, 3, 3}),
       "element count of shape [1, 4, 18446744073709551615, 1] with 4-byte elements overflows the address space"},
      {conv_op({{(uint64_t{1} << 62) - 4, 0}, {(uint64_t{1} << 62) - 3, 0}}, {1, 1}, {1, 1}),
       float_map({1, 1, 4, 3}, {1, 1, 3, 3}),
       "element count of shape [1, 4611686018427387904, 4611686018427387904, 1] with 4-byte elements overflows the "
       "address space"},
      {conv_op({}, {}, {}), float_map({4}, {4}), "input ndim(1) should be at least 2"},
      {conv_op({{0, 0}}, {1}, {1}),
       map_of({tensor(dims({1, 1, 3}), u8, std::vector<uint8_t>(3)),
               tensor(dims({1, 1, 1}), u8, std::vector<uint8_t>(1)),
               tensor(dims({1}), kBiasInt32, std::vector<int32_t>(1)), TensorLike(dims({1, 1, 3}), u8)}),
       "out of range integral type conversion attempted"},
      {conv_op({{0, 0}}, {1}, {1}), map_of({f32({1, 1, 3}), f32({1, 1, 1})}), "no tensor exists for 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(conv_outcome(calculate_conv(c.conv, c.map)), c.message) << c.message;
}

TEST(Conv, Bfloat16RoundsEveryPartialSum) {
  // 257 channels of ones against weights of one: the sum stops growing at 256.
  const auto ones = [](size_t n) { return std::vector<uint16_t>(n, 0x3F80); };
  TensorLikeMap map = map_of({tensor(dims({1, 257, 1}), ElementKind::Bfloat16, ones(257)),
                              tensor(dims({1, 257, 1}), ElementKind::Bfloat16, ones(257)),
                              tensor(dims({1}), ElementKind::Bfloat16, std::vector<uint16_t>{0}),
                              TensorLike(dims({1, 1, 1}), ElementKind::Bfloat16)});
  const auto result = calculate_conv(conv_op({{0, 0}}, {1}, {1}), map);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(values_of<uint16_t>(*result), std::vector<uint16_t>{0x4380});  // 256
}

TEST(Conv, Int8PadsWithTheInputZeroPoint) {
  // One input cell of real value 1 (code -127 at zero point -128), padded by one on each side:
  // the padded cells are real zeros, so every window sums to 1 (code -127 at the output's
  // zero point -128); a pad of code 0 would add 128 per cell.
  const ElementType input = unit_scale_type(ElementKind::Int8, -128);
  TensorLikeMap map =
      map_of({tensor(dims({1, 1, 1, 1}), input, std::vector<int8_t>{-127}),
              tensor(dims({1, 1, 3, 3}), unit_scale_type(ElementKind::Int8, 0), std::vector<int8_t>(9, 1)),
              tensor(dims({1}), kBiasInt32, std::vector<int32_t>{0}), TensorLike(dims({1, 1, 1, 1}), input)});
  const auto result = calculate_conv(conv_op({{1, 1}, {1, 1}}, {1, 1}, {1, 1}), map);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(values_of<int8_t>(*result), std::vector<int8_t>{-127});
}

// A labelled shape of (label, size) pairs in axis order.
Shape labeled_shape(std::initializer_list<npu_ir_common::LabelSizeMap::Entry> axes) {
  return npu_ir_common::LabeledShape{npu_ir_common::AxisSizeMap{npu_ir_common::LabelSizeMap(axes)}};
}

TEST(Conv2d, AxesAreFoundByTheirLabels) {
  using enum AxisLabel;
  // The same logical input [N 1, H 5, W 5, C 3] stored NHWC and CHWN.
  const std::vector<float> nhwc = integer_pattern(75, 11);
  std::vector<float> chwn(75);
  for (size_t p = 0; p < 25; ++p) {
    for (size_t c = 0; c < 3; ++c) chwn[c * 25 + p] = nhwc[p * 3 + c];
  }
  const auto run = [&](Shape input_shape, const std::vector<float>& values, Shape output_shape) {
    TensorLikeMap map = map_of({tensor(std::move(input_shape), ElementKind::Float32, values),
                                tensor(labeled_shape({{Batch, 8}, {Height, 3}, {Width, 3}, {Channel, 3}}),
                                       ElementKind::Float32, integer_pattern(216, 5)),
                                tensor(dims({8}), ElementKind::Float32, integer_pattern(8, 3)),
                                TensorLike(std::move(output_shape), ElementKind::Float32)});
    return calculate_conv_2d(conv_2d_op({1, 1, 1, 1}), map);
  };
  const Shape nhwc_out = labeled_shape({{Batch, 1}, {Height, 5}, {Width, 5}, {Channel, 8}});
  const auto a = run(labeled_shape({{Batch, 1}, {Height, 5}, {Width, 5}, {Channel, 3}}), nhwc, nhwc_out);
  const auto b = run(labeled_shape({{Channel, 3}, {Height, 5}, {Width, 5}, {Batch, 1}}), chwn, nhwc_out);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(values_of(*a), values_of(*b));
  EXPECT_EQ(values_of(*a).size(), 200U);

  // The result follows the output's label order: NCHW holds channel 1 from element 25 on.
  const auto nchw = run(labeled_shape({{Batch, 1}, {Height, 5}, {Width, 5}, {Channel, 3}}), nhwc,
                        labeled_shape({{Batch, 1}, {Channel, 8}, {Height, 5}, {Width, 5}}));
  ASSERT_TRUE(nchw);
  EXPECT_EQ(values_of(*nchw)[25 + 7], values_of(*a)[7 * 8 + 1]);
}

// Fractional values with zeros among them, and infinities where `with_infinities`.
std::vector<float> fractional(size_t n, size_t seed, bool with_infinities) {
  std::vector<float> values(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t h = (i * 2654435761U + seed) % 1009;
    values[i] = h % 13 == 0 ? 0.0F : static_cast<float>(h) / 97.0F - 5.0F;
    if (with_infinities && h % 101 == 0) values[i] = std::numeric_limits<float>::infinity();
  }
  return values;
}

// The reference order on NHWC data, padding 1, stride 1: kernel rows, kernel columns, then
// channels; `skip_zeros` leaves out every product with a zero factor.
std::vector<float> ordered_conv(const std::vector<float>& x, const std::vector<float>& w, size_t h, size_t wd, size_t c,
                                size_t m, bool skip_zeros) {
  std::vector<float> out(h * wd * m);
  for (size_t i = 0; i < h; ++i) {
    for (size_t j = 0; j < wd; ++j) {
      for (size_t o = 0; o < m; ++o) {
        float acc = 0.0F;
        for (size_t ki = 0; ki < 3; ++ki) {
          for (size_t kj = 0; kj < 3; ++kj) {
            for (size_t ci = 0; ci < c; ++ci) {
              const size_t y = i + ki;
              const size_t z = j + kj;
              const float xv = y < 1 || z < 1 || y > h || z > wd ? 0.0F : x[((y - 1) * wd + (z - 1)) * c + ci];
              const float wv = w[((o * 3 + ki) * 3 + kj) * c + ci];
              if (skip_zeros && (xv == 0.0F || wv == 0.0F)) continue;
              acc = acc + xv * wv;
            }
          }
        }
        out[(i * wd + j) * m + o] = acc;
      }
    }
  }
  return out;
}

// Four-axis NHWC tensors of the sizes.
Shape nhwc_shape(uint64_t n, uint64_t h, uint64_t w, uint64_t c) {
  using enum AxisLabel;
  return labeled_shape({{Batch, n}, {Height, h}, {Width, w}, {Channel, c}});
}

TensorLikeMap conv_2d_map(TensorLike input, TensorLike filter, TensorLike bias, Shape output_shape) {
  TensorLike output(std::move(output_shape), input.element_type);
  return map_of({std::move(input), std::move(filter), std::move(bias), std::move(output)});
}

TEST(Conv2d, PaddingSidesAndDeclaredSizes) {
  const auto run = [](Shape output) {
    return calculate_conv_2d(
        conv_2d_op({1, 0, 0, 2}),
        conv_2d_map(tensor(nhwc_shape(1, 4, 4, 1), ElementKind::Float32, std::vector<float>(16, 1)),
                    tensor(nhwc_shape(1, 3, 3, 1), ElementKind::Float32, std::vector<float>(9, 1)), f32({1}, {0}),
                    std::move(output)));
  };
  // top 1, left 0, bottom 0, right 2: height 5 - 3 + 1 = 3, width 6 - 3 + 1 = 4.
  EXPECT_EQ(conv_outcome(run(nhwc_shape(1, 3, 4, 1))), "ok");
  EXPECT_EQ(conv_outcome(run(nhwc_shape(1, 4, 4, 1))),
            "output shape([1, 3, 4, 1]) is not equal to expected shape([1, 4, 4, 1])");
}

TEST(Conv2d, FollowsTheReferenceOrderOnAnyThreadCount) {
  // 9 x 10 positions (15 blocks of 6) and 70 output channels (two tiles of 32 and a rest).
  const size_t h = 9;
  const size_t wd = 10;
  const size_t c = 5;
  const size_t m = 70;
  for (const bool infinities : {false, true}) {
    const std::vector<float> x = fractional(h * wd * c, 1, infinities);
    const std::vector<float> w = fractional(m * 9 * c, 2, false);
    const auto run = [&](int threads) {
      tbb::task_arena arena(threads);
      return arena.execute([&] {
        return calculate_conv_2d(conv_2d_op({1, 1, 1, 1}),
                                 conv_2d_map(tensor(nhwc_shape(1, h, wd, c), ElementKind::Float32, x),
                                             tensor(nhwc_shape(m, 3, 3, c), ElementKind::Float32, w),
                                             f32({m}, std::vector<float>(m, 0.0F)), nhwc_shape(1, h, wd, m)));
      });
    };
    const auto one = run(1);
    const auto eight = run(8);
    ASSERT_TRUE(one && eight);
    EXPECT_EQ(bytes_of(*one), bytes_of(*eight));
    const std::vector<float> expected = ordered_conv(x, w, h, wd, c, m, true);
    const std::vector<float> got = values_of(*one);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(bits(got[k]), bits(expected[k])) << k << " infinities " << infinities;
    }
  }
}

TEST(Conv, Float32FollowsTheReferenceOrder) {
  // Conv adds every product, zeros included: (1, 70, 9, 10) from NCHW data.
  const size_t h = 9;
  const size_t wd = 10;
  const size_t c = 5;
  const size_t m = 70;
  const std::vector<float> x = fractional(h * wd * c, 3, false);
  const std::vector<float> w = fractional(m * 9 * c, 4, false);
  std::vector<float> x_nchw(x.size());
  std::vector<float> w_oihw(w.size());
  for (size_t p = 0; p < h * wd; ++p) {
    for (size_t ci = 0; ci < c; ++ci) x_nchw[ci * h * wd + p] = x[p * c + ci];
  }
  for (size_t o = 0; o < m; ++o) {
    for (size_t k = 0; k < 9; ++k) {
      for (size_t ci = 0; ci < c; ++ci) w_oihw[(o * c + ci) * 9 + k] = w[(o * 9 + k) * c + ci];
    }
  }
  const auto result = calculate_conv(conv_op({{1, 1}, {1, 1}}, {1, 1}, {1, 1}),
                                     map_of({f32({1, c, h, wd}, x_nchw), f32({m, c, 3, 3}, w_oihw),
                                             f32({m}, std::vector<float>(m, 0.0F)), f32({1, m, h, wd})}));
  ASSERT_TRUE(result) << result.error().message();
  const std::vector<float> expected = ordered_conv(x, w, h, wd, c, m, false);
  const std::vector<float> got = values_of(*result);
  for (size_t o = 0; o < m; ++o) {
    for (size_t p = 0; p < h * wd; ++p)
      ASSERT_EQ(bits(got[o * h * wd + p]), bits(expected[p * m + o])) << o << " " << p;
  }
}

TEST(Conv2d, ZeroWeightsSkipInfiniteInputs) {
  const float inf = std::numeric_limits<float>::infinity();
  const auto result =
      calculate_conv_2d(conv_2d_op({0, 0, 0, 0}),
                        conv_2d_map(tensor(nhwc_shape(1, 1, 2, 1), ElementKind::Float32, std::vector<float>{inf, 2}),
                                    tensor(nhwc_shape(1, 1, 2, 1), ElementKind::Float32, std::vector<float>{0, 3}),
                                    f32({1}, {1}), nhwc_shape(1, 1, 1, 1)));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(values_of(*result), std::vector<float>{7});
}

TEST(Conv2d, RefusedOperandsAreErrors) {
  const ElementType i8 = unit_scale_type(ElementKind::Int8, 0);
  const auto i8_tensor = [&](Shape shape) { return tensor(std::move(shape), i8, std::vector<int8_t>(9)); };
  const TensorLike i32_bias = tensor(dims({1}), kBiasInt32, std::vector<int32_t>{0});
  TensorLikeMap mixed = conv_2d_map(i8_tensor(nhwc_shape(1, 3, 3, 1)), i8_tensor(nhwc_shape(1, 3, 3, 1)), i32_bias,
                                    nhwc_shape(1, 1, 1, 1));
  mixed.insert(TensorIndex{3}, TensorLike(nhwc_shape(1, 1, 1, 1), unit_scale_type(ElementKind::Uint8, 0)));
  npu_ir::op::Conv2d strided_by_zero = conv_2d_op({0, 0, 0, 0});
  strided_by_zero.stride.width = 0;
  const struct {
    npu_ir::op::Conv2d conv;
    TensorLikeMap map;
    std::string message;
  } cases[] = {
      {conv_2d_op({0, 0, 0, 0}), mixed, "not implemented: Conv2d"},
      {conv_2d_op({0, 0, 0, 0}),
       conv_2d_map(i8_tensor(nhwc_shape(1, 1, 1, 1)), i8_tensor(nhwc_shape(1, 3, 3, 1)), i32_bias,
                   nhwc_shape(1, 1, 1, 1)),
       "input(1) >= kernel(3)"},
      {strided_by_zero,
       conv_2d_map(i8_tensor(nhwc_shape(1, 3, 3, 1)), i8_tensor(nhwc_shape(1, 3, 3, 1)), i32_bias,
                   nhwc_shape(1, 1, 1, 1)),
       "stride(0) > 0"},
      {conv_2d_op({0, 0, uint64_t{1} << 63, 0}),
       conv_2d_map(i8_tensor(nhwc_shape(1, 3, 3, 1)), i8_tensor(nhwc_shape(1, 3, 3, 1)), i32_bias,
                   nhwc_shape(1, 1, 1, 1)),
       "element count of shape [1, 18446744073709551615, 3, 1] with 1-byte elements overflows the address space"},
      {conv_2d_op({0, 0, 0, 0}),
       conv_2d_map(i8_tensor(dims({1, 3, 3, 1})), i8_tensor(nhwc_shape(1, 3, 3, 1)), i32_bias, nhwc_shape(1, 1, 1, 1)),
       "tensor shape([1, 3, 3, 1]) should be a labeled shape."},
  };
  for (const auto& c : cases) EXPECT_EQ(conv_outcome(calculate_conv_2d(c.conv, c.map)), c.message) << c.message;
}

// Operands that fail more than one check give the error of the check met first: the input
// before the filter, the bias before the convolution's argument checks, those before the
// window checks, and the output's labels after the convolution.
TEST(ConvChecks, OrderOfTheChecks) {
  using enum AxisLabel;
  const ElementType i8 = unit_scale_type(ElementKind::Int8, 0);
  const auto f32_tensor = [](Shape shape, size_t n) {
    return tensor(std::move(shape), ElementKind::Float32, std::vector<float>(n, 1.0F));
  };
  const auto i8_tensor = [&](Shape shape, size_t n) { return tensor(std::move(shape), i8, std::vector<int8_t>(n)); };
  const TensorLike f32_bias = f32({1}, {0});
  const TensorLike f32_bias_2d = f32({1, 1}, {0});
  const TensorLike i32_bias = tensor(dims({1}), kBiasInt32, std::vector<int32_t>{0});
  const TensorLike i32_bias_2d = tensor(dims({1, 1}), kBiasInt32, std::vector<int32_t>{0});
  // Two input channels against a filter of one, with a 3 x 3 kernel over a 1 x 1 input.
  const Shape input = nhwc_shape(1, 1, 1, 2);
  const Shape filter = nhwc_shape(1, 3, 3, 1);
  const struct {
    TensorLikeMap map;
    std::string message;
  } conv_2d_cases[] = {
      {conv_2d_map(f32_tensor(input, 2), f32_tensor(filter, 9), f32_bias, nhwc_shape(1, 1, 1, 1)),
       "input depth(2) should be equal to filter depth(1) * groups(1)"},
      {conv_2d_map(i8_tensor(input, 2), i8_tensor(filter, 9), i32_bias, nhwc_shape(1, 1, 1, 1)),
       "filter depth(1) should be equal to input group depth(2 / 1)"},
      {conv_2d_map(f32_tensor(input, 2), f32_tensor(filter, 9), f32_bias_2d, nhwc_shape(1, 1, 1, 1)),
       "bias ndim(2) should be 1"},
      {conv_2d_map(i8_tensor(input, 2), i8_tensor(filter, 9), i32_bias_2d, nhwc_shape(1, 1, 1, 1)),
       "bias ndim(2) should be 1"},
      {conv_2d_map(f32_tensor(nhwc_shape(1, 3, 3, 2), 18), f32_tensor(filter, 9), f32_bias, dims({1, 1, 1, 1})),
       "input depth(2) should be equal to filter depth(1) * groups(1)"},
      {conv_2d_map(f32_tensor(labeled_shape({{Batch, 1}, {Height, 3}, {Width, 3}}), 9),
                   f32_tensor(dims({1, 3, 3, 1}), 9), f32_bias, nhwc_shape(1, 1, 1, 1)),
       "target axis_map("},
  };
  for (const auto& c : conv_2d_cases) {
    const std::string outcome = conv_outcome(calculate_conv_2d(conv_2d_op({0, 0, 0, 0}), c.map));
    EXPECT_EQ(outcome.substr(0, c.message.size()), c.message) << outcome;
  }
  // Conv: a two-axis bias with two input channels against a filter of one.
  const struct {
    TensorLikeMap map;
    std::string message;
  } conv_cases[] = {
      {map_of({f32({1, 2, 3, 3}, std::vector<float>(18, 1.0F)), f32({1, 1, 3, 3}, std::vector<float>(9, 1.0F)),
               f32_bias_2d, f32({1, 1, 1, 1})}),
       "bias ndim(2) should be 1"},
      {map_of({tensor(dims({1, 2, 3, 3}), i8, std::vector<int8_t>(18)),
               tensor(dims({1, 1, 3, 3}), i8, std::vector<int8_t>(9)), i32_bias_2d,
               TensorLike(dims({1, 1, 1, 1}), i8)}),
       "bias ndim(2) should be 1"},
  };
  for (const auto& c : conv_cases) {
    EXPECT_EQ(conv_outcome(calculate_conv(conv_op({{0, 0}, {0, 0}}, {1, 1}, {1, 1}), c.map)), c.message);
  }
}

using vod_izodo::PadPair;

// The parallel copies around the convolutions against the plain pad and copy of the array
// library: the same elements and the same errors, on permuted (strided) views, on every
// thread count, in new arrays and in kept storage.
template <class T>
std::vector<T> elements(const base::NdArray<T>& array) {
  return {array.elements().begin(), array.elements().end()};
}

struct RelayoutCase {
  std::vector<size_t> shape;  // of the stored array
  std::vector<size_t> order;  // the view's axes
  std::vector<PadPair> padding;
};

// One case in elements of T, numbered from 1.
template <class T>
void check_relayout(const RelayoutCase& c, T fill) {
  size_t count = 1;
  for (const size_t extent : c.shape) count *= extent;
  std::vector<T> values(count);
  std::iota(values.begin(), values.end(), T{1});
  const auto stored = base::NdArray<T>::from_elements(c.shape, values).value();
  const base::NdView<T> view = stored.view().permute(c.order).value();
  const std::vector<T> expected = elements(vod_izodo::pad_array<T>(view, c.padding, fill).value());
  for (const int threads : {1, 3}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      EXPECT_EQ(elements(padded_row_major<T>(view, c.padding, fill).value()), expected);
      EXPECT_EQ(elements(row_major_copy(view)), elements(base::NdArray<T>::copy_of(view)));
      // In the thread's kept storage (of the previous case's size), and beside it in an array
      // of its own while the storage is in use.
      const KeptPadding<T> kept = KeptPadding<T>::of(view, c.padding, fill).value();
      const KeptPadding<T> beside = KeptPadding<T>::of(view, c.padding, fill).value();
      EXPECT_EQ(elements(base::NdArray<T>::copy_of(kept.view())), expected);
      EXPECT_EQ(elements(base::NdArray<T>::copy_of(beside.view())), expected);
    });
  }
}

TEST(ConvRelayout, PaddedCopiesMatchThePlainPad) {
  const RelayoutCase cases[] = {
      {{1, 3, 5, 4}, {0, 2, 3, 1}, {{0, 0}, {1, 2}, {0, 3}, {0, 0}}},  // channels moved last
      {{2, 3, 4}, {0, 1, 2}, {{1, 0}, {0, 0}, {2, 1}}},                // contiguous rows
      {{3, 0, 2}, {0, 2, 1}, {{0, 0}, {1, 1}, {0, 2}}},                // an empty axis: fill only
      {{6}, {0}, {{2, 3}}},                                            // one axis
      {{2, 5, 3}, {2, 0, 1}, {{0, 0}, {-1, 1}, {1, -2}}},              // crops
      // Channels moved last past padding columns, in blocks of four rows and four channels
      // (4-byte elements) with rows and channels left over.
      {{2, 7, 3, 37}, {0, 2, 3, 1}, {{0, 0}, {1, 0}, {1, 2}, {0, 0}}},
      // Groups of 15 and 6 rows past a padding column: their last rows in a block of four that
      // overlaps the one before.
      {{1, 6, 4, 21}, {0, 2, 3, 1}, {{0, 0}, {1, 1}, {1, 0}, {0, 0}}},
      // Channels moved last in parts of 16 groups (2^14 elements), the last part short.
      {{1, 64, 20, 20}, {0, 2, 3, 1}, {{0, 0}, {1, 1}, {1, 1}, {0, 0}}},
  };
  for (const RelayoutCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << &c - cases);
    check_relayout<int8_t>(c, -7);
    check_relayout<float>(c, -7.0F);
  }
}

// A kept f32 copy knows it is finite only where every element it wrote is: an infinity or NaN
// at one place after another through the copy (channels moved last, and rows copied whole), a
// non-finite fill, and 8-bit elements, which it never claims.
TEST(ConvRelayout, KeptCopiesKnowWhetherTheyAreFinite) {
  const RelayoutCase moved{{1, 64, 30, 30}, {0, 2, 3, 1}, {{0, 0}, {1, 1}, {1, 1}, {0, 0}}};
  const RelayoutCase whole{{1, 30, 30, 64}, {0, 1, 2, 3}, {{0, 0}, {1, 1}, {1, 1}, {0, 0}}};
  const float specials[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                            std::nanf("")};
  const size_t count = 64 * 30 * 30;
  const auto known_finite = [](const RelayoutCase& c, const std::vector<float>& values, float fill, int threads) {
    const auto stored = base::NdArray<float>::from_elements(c.shape, values).value();
    const base::NdView<float> view = stored.view().permute(c.order).value();
    tbb::task_arena arena(threads);
    return arena.execute([&] { return KeptPadding<float>::of(view, c.padding, fill)->known_finite(); });
  };
  for (const RelayoutCase* c : {&moved, &whole}) {
    for (const int threads : {1, 3}) {
      std::vector<float> values(count, 1.5F);
      EXPECT_TRUE(known_finite(*c, values, 0.0F, threads));
      EXPECT_FALSE(known_finite(*c, values, specials[0], threads));
      // Places 977 apart (61 groups of 16 rows and one more), then the last.
      std::vector<size_t> places;
      for (size_t at = 0; at < count; at += 977) places.push_back(at);
      places.push_back(count - 1);
      for (const size_t at : places) {
        SCOPED_TRACE(::testing::Message() << "channels moved " << (c == &moved) << ", threads " << threads
                                          << ", at " << at);
        values[at] = specials[at % 3];
        EXPECT_FALSE(known_finite(*c, values, 0.0F, threads));
        values[at] = 1.5F;
      }
    }
  }
  const auto bytes = base::NdArray<int8_t>::filled({1, 3, 3, 2}, 1).value();
  EXPECT_FALSE(KeptPadding<int8_t>::of(bytes.view(), whole.padding, 0)->known_finite());
}

TEST(ConvRelayout, PadErrorsAreThePlainPadsErrors) {
  const std::pair<std::vector<size_t>, std::vector<PadPair>> cases[] = {
      {{2, 3}, {{0, 0}}},          // one pair for two axes
      {{0, 3}, {{0, 0}, {1, 0}}},  // an empty axis left empty
      {{2, 3}, {{0, 0}, {-3, 0}}}  // cropped past its extent
  };
  for (const auto& [shape, padding] : cases) {
    const auto stored = base::NdArray<float>::filled(shape, 1.0F).value();
    const auto plain = vod_izodo::pad_array<float>(stored.view(), padding, 0.0F);
    const auto parallel = padded_row_major<float>(stored.view(), padding, 0.0F);
    ASSERT_FALSE(plain.has_value());
    ASSERT_FALSE(parallel.has_value());
    EXPECT_EQ(parallel.error().message(), plain.error().message());
  }
}

}  // namespace
}  // namespace npu_executor_common
