// The reference convolutions against loop nests written from their definitions, over random
// shapes (zero to three spatial axes, groups that do not divide the output channels, zero filter
// depth, empty batches, dilations of 0), operands with zeros of either sign, infinities, NaNs and
// subnormals, strided views, every tile instruction set and one thread or several.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/event.h"
#include "npu-alu/fixed_point.h"
#include "npu-alu/float_convolution.h"
#include "npu-alu/quantized_convolution.h"
#include "vod-izodo/vector_isa.h"

namespace npu_alu {
namespace {

using base::NdArray;
using npu_ir_common::bf16;
using Shape = std::vector<size_t>;

// bf16 widening (a NaN made quiet) and narrowing (nearest even, NaN quiet, no saturation).
uint32_t widen(uint16_t b) { return (b & 0x7FFFU) > 0x7F80U ? uint32_t(b | 0x0040U) << 16 : uint32_t(b) << 16; }
uint16_t narrow(uint32_t v) {
  // NaNs are handled before rounding: 0x7F800001 shifted right by 16 would leave 0x7F80, which is
  // infinity.
  if ((v & 0x7FFFFFFFU) > 0x7F800000U) return uint16_t((v >> 16) | 0x0040U);
  // The shift keeps the sign, the exponent and seven mantissa bits. Bit 15 is the first one
  // dropped, and the mask 0x17FFF covers the bits below it plus the lowest kept bit, so a tie
  // rounds up only when the kept value is odd: 0x3F808000 stays 0x3F80, but 0x3F818000 becomes
  // 0x3F82. The carry may run into the exponent, so 0x7F7FFFFF becomes 0x7F80, infinity.
  return uint16_t((v >> 16) + (((v & 0x8000U) != 0 && (v & 0x17FFFU) != 0) ? 1 : 0));
}
float f(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t u(float value) { return std::bit_cast<uint32_t>(value); }

// One drawn convolution with the output shape it must give. The input is [batch, spatial axes,
// channels], the weight [output channels, kernel axes, channels per group] and the output [batch,
// positions, output channels]. Strides and dilations have one entry per spatial axis, and
// loop_nest takes the number of axes from the strides.
struct Geometry {
  Shape input, weight;  // channels last
  std::vector<uint64_t> strides, dilations;
  uint64_t groups;
  Shape output;
};

// Two spatial axes for the two-dimensional form, else 0 to 3. Dilations of 0 where allowed.
Geometry draw_geometry(std::mt19937& random, bool two_d, bool zero_dilation) {
  const size_t spatial = two_d ? 2 : random() % 4;
  // Both ends are included.
  const auto pick = [&](size_t low, size_t high) { return low + random() % (high - low + 1); };
  Geometry g;
  g.groups = pick(1, 4);
  // A filter depth of zero (one draw in eight) leaves each computed output element as its bias
  // alone; the deep draws of 60 to 140 give long accumulations.
  const size_t cg = random() % 8 == 0 ? 0 : random() % 6 == 0 ? pick(60, 140) : pick(1, 6);
  // Enough output channels now and then for whole tiles of the widest vectors.
  size_t out = random() % 3 == 0 ? pick(30, 70) : pick(0, 9);
  // The quantized two-dimensional form refuses output channels that are not a multiple of the
  // groups, so the count is rounded down: 35 channels in 4 groups become 32, and 3 channels in 4
  // groups become 0.
  if (two_d) out = std::max<size_t>(out / g.groups * g.groups, 0);
  g.input.push_back(random() % 10 == 0 ? 0 : pick(1, 2));
  g.weight.push_back(out);
  g.output.push_back(g.input[0]);
  for (size_t i = 0; i < spatial; ++i) {
    const size_t k = pick(1, 3);
    const uint64_t d = zero_dilation ? pick(0, 3) : pick(1, 3);
    const uint64_t s = pick(1, 3);
    // The span of the dilated kernel: 3 taps at dilation 2 cover 5 elements, and at dilation 0
    // they all read the same one. The extent is never below the span, so each axis has at least
    // one output position and the subtraction further down cannot wrap. With span 5, extent 9 and
    // stride 3 there are 4 / 3 + 1 = 2 positions.
    const size_t e = d * (k - 1) + 1;
    const size_t extent = e + pick(0, 6);
    g.input.push_back(extent);
    g.weight.push_back(k);
    g.strides.push_back(s);
    g.dilations.push_back(d);
    g.output.push_back((extent - e) / s + 1);
  }
  g.input.push_back(cg * g.groups);
  g.weight.push_back(cg);
  g.output.push_back(out);
  return g;
}

// An empty shape counts one element, and an extent of 0 makes the count 0.
size_t count(const Shape& shape) {
  size_t n = 1;
  for (const size_t e : shape) n *= e;
  return n;
}

// Row-major offset of an index.
size_t offset(const Shape& shape, const std::vector<size_t>& index) {
  // Horner's scheme: index {1, 2, 3} in shape {2, 3, 4} goes 1, then 1 * 3 + 2 = 5, then 5 * 4 + 3
  // = 23.
  size_t at = 0;
  for (size_t i = 0; i < shape.size(); ++i) at = at * shape[i] + index[i];
  return at;
}

// Visits every index of `extents` in row-major order, the last axis fastest.
template <class F>
void odometer(const Shape& extents, F&& visit, std::vector<size_t>& index) {
  // The length of the index so far tells which axis is next. With no extents the visitor runs once
  // on an empty index, which gives a convolution without spatial axes its single position; an
  // extent of 0 gives no visit. The visitor gets a reference to the one index that the recursion
  // goes on changing, so it must copy what it wants to keep.
  if (index.size() == extents.size()) {
    visit(index);
    return;
  }
  for (size_t i = 0; i < extents[index.size()]; ++i) {
    index.push_back(i);
    odometer(extents, visit, index);
    index.pop_back();
  }
}
template <class F>
void odometer(const Shape& extents, F&& visit) {
  std::vector<size_t> index;
  odometer(extents, visit, index);
}

// The loop nest of the definition: for each output element, `start(oc)`, then `add(acc, x
// offset, w offset)` over kernel positions and channels; `store` writes the element. Returns
// false when `add` refuses (an overflow), leaving the rest uncomputed.
template <class Acc, class Start, class Add, class Store>
bool loop_nest(const Geometry& g, Start start, Add add, Store store) {
  const size_t spatial = g.strides.size();
  const size_t cg = g.weight.back();
  // Rounds down, so with 5 output channels in 2 groups each group computes 2 and channel 4 is not
  // visited. `store` is not called for such channels: the caller must fill its result beforehand
  // with the value they should keep.
  const size_t opg = g.weight[0] / g.groups;
  const Shape out_spatial(g.output.begin() + 1, g.output.end() - 1);
  const Shape kernel(g.weight.begin() + 1, g.weight.end() - 1);
  for (size_t b = 0; b < g.input[0]; ++b) {
    for (size_t grp = 0; grp < g.groups; ++grp) {
      for (size_t oc = grp * opg; oc < (grp + 1) * opg; ++oc) {
        // The odometer cannot be stopped from inside a visit. After a refusal this flag turns the
        // remaining visits into no-ops, until the check after the walk returns false.
        bool ok = true;
        odometer(out_spatial, [&](const std::vector<size_t>& p) {
          if (!ok) return;
          Acc acc = start(oc);
          odometer(kernel, [&](const std::vector<size_t>& q) {
            if (!ok) return;
            std::vector<size_t> xi{b};
            // At stride 2, position 1, dilation 3 and tap 2, the input coordinate is 2 * 1 + 3 * 2
            // = 8.
            for (size_t i = 0; i < spatial; ++i) xi.push_back(g.strides[i] * p[i] + g.dilations[i] * q[i]);
            xi.push_back(0);
            std::vector<size_t> wi{oc};
            wi.insert(wi.end(), q.begin(), q.end());
            wi.push_back(0);
            for (size_t c = 0; c < cg && ok; ++c) {
              // The input index counts channels over all groups, while the weight holds only the
              // channels of its own group: with 4 channels per group, channel 1 of group 2 is
              // input channel 9 and weight channel 1.
              xi.back() = grp * cg + c;
              wi.back() = c;
              ok = add(acc, offset(g.input, xi), offset(g.weight, wi));
            }
          });
          // An element whose accumulation was refused is not stored.
          if (!ok) return;
          std::vector<size_t> oi{b};
          oi.insert(oi.end(), p.begin(), p.end());
          oi.push_back(oc);
          store(offset(g.output, oi), acc);
        });
        if (!ok) return false;
      }
    }
  }
  return true;
}

// Float values with zeros of both signs, infinities, NaNs and subnormals among them.
float draw_float(std::mt19937& random, bool specials) {
  // Each special kind comes up once in 40 draws. Without `specials`, kinds 2 and 3 fall through to
  // the uniform draw, so the result is finite; zeros and subnormals are still drawn.
  const unsigned kind = random() % 40;
  if (kind == 0) return 0.0F;
  if (kind == 1) return -0.0F;
  if (specials && kind == 2) return random() % 2 ? INFINITY : -INFINITY;
  // 0x7FC00000 has the quiet bit set, so this function makes no signalling NaN.
  if (specials && kind == 3) return f(0x7FC00000U | uint32_t(random() & 0xFFFFU));
  if (kind == 4) return f(uint32_t(random() & 0x807FFFFFU));  // subnormal
  return std::uniform_real_distribution<float>(-2.0F, 2.0F)(random);
}

uint16_t draw_bf16(std::mt19937& random, bool specials) {
  const unsigned kind = random() % 40;
  // NaNs from draw_float all narrow to 0x7FC0, because their random payload lies in the low 16
  // bits. This constant is what brings signalling NaNs into the bf16 sweeps.
  if (specials && kind == 0) return 0x7F81;  // signalling NaN
  // Negative infinity.
  if (specials && kind == 1) return 0xFF80;
  return narrow(u(draw_float(random, specials)));
}

// Copies `elements` (row-major over `shape`) into a strided view where `strided` asks: every
// other element of a doubled last axis.
template <class T>
struct Operand {
  // The view reads the elements of `storage`, so the two must stay together for as long as the
  // view is used. Below, the view is taken before the array is moved in here, which relies on the
  // elements keeping their address through the move.
  NdArray<T> storage;
  base::NdView<T> view;
};
template <class T>
Operand<T> operand(const Shape& shape, const std::vector<T>& elements, bool strided) {
  // A shape without axes has no last axis to double, so it stays contiguous.
  if (!strided || shape.empty()) {
    NdArray<T> a = NdArray<T>::from_elements(shape, elements).value();
    const base::NdView<T> v = a.view();
    return {std::move(a), v};
  }
  Shape wide = shape;
  wide.back() *= 2;
  // The gaps hold T{}: {1, 2, 3} becomes {1, 0, 2, 0, 3, 0}. Code that ignored the stride would
  // read these fillers and give different sums.
  std::vector<T> spread(2 * elements.size(), T{});
  for (size_t i = 0; i < elements.size(); ++i) spread[2 * i] = elements[i];
  NdArray<T> a = NdArray<T>::from_elements(wide, spread).value();
  const base::NdView<T> v = a.view().slice(shape.size() - 1, 0, wide.back(), 2).value();
  return {std::move(a), v};
}

template <class T>
std::vector<T> elements(const NdArray<T>& a) {
  return {a.elements().begin(), a.elements().end()};
}

struct Setting {
  vod_izodo::VectorIsa isa;
  int threads;
};
std::vector<Setting> settings() {
  std::vector<Setting> out;
  using enum vod_izodo::VectorIsa;
  for (const auto isa : {Base, Avx2, Avx512}) {
    // The comparison relies on the enumerators rising from the narrowest set to the widest; sets
    // beyond what vector_isa() reports are left out.
    if (static_cast<int>(isa) > static_cast<int>(vod_izodo::vector_isa())) continue;
    for (const int threads : {1, 4}) out.push_back({isa, threads});
  }
  return out;
}

// Equal bits, NaNs compared as NaNs (their payload is the processor's choice).
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || u(a) == u(b); }
bool same(bf16 a, bf16 b) {
  // Two NaNs match only when both are quiet. A signalling NaN matches nothing but its own bits, so
  // a result of 0x7F81 where 0x7FC1 is expected counts as wrong.
  const bool na = (a.bits & 0x7FFF) > 0x7F80, nb = (b.bits & 0x7FFF) > 0x7F80;
  return (na && nb && (a.bits & 0x40) && (b.bits & 0x40)) || a.bits == b.bits;
}

template <class T>
T make(std::mt19937& random, bool specials) {
  if constexpr (std::is_same_v<T, float>) {
    return draw_float(random, specials);
  } else {
    return bf16::from_bits(draw_bf16(random, specials));
  }
}

template <class T>
T add_step(T acc, T x, T w) {
  if constexpr (std::is_same_v<T, float>) {
    // The volatile stores make the product round to float before the addition. Without them the
    // compiler could contract the two steps into one fused multiply-add, which rounds once and can
    // differ in the last bit.
    volatile float product = x * w;
    volatile float sum = acc + product;
    return sum;
  } else {
    // The product is rounded to bf16 before it is added, and the sum is rounded again. Adding 2^-8
    // to 1.0 gives the tie 0x3F808000, which goes back to 1.0, so two such products leave 1.0
    // although their exact total would reach the next bf16 value.
    const uint16_t product = narrow(u(f(widen(x.bits)) * f(widen(w.bits))));
    return bf16::from_bits(narrow(u(f(widen(acc.bits)) + f(widen(product)))));
  }
}
uint32_t bits_of(float v) { return u(v); }
uint32_t bits_of(bf16 v) { return v.bits; }
template <class T>
T signed_zero(bool negative) {
  if constexpr (std::is_same_v<T, float>) {
    return negative ? -0.0F : 0.0F;
  } else {
    return bf16::from_bits(negative ? 0x8000 : 0);
  }
}
// True for zeros of either sign; false for a NaN.
template <class T>
bool zero(T v) {
  if constexpr (std::is_same_v<T, float>) {
    return v == 0.0F;
  } else {
    return (v.bits & 0x7FFF) == 0;
  }
}

// Each round draws one geometry with its operands, computes the expected elements once with
// loop_nest, and compares every setting against them. The seed is fixed, so rounds repeat from run
// to run; one more or one fewer draw from `random` changes the data of everything after it.
template <class T>
void float_sweep(bool two_d, unsigned seed) {
  std::mt19937 random(seed);
  for (int round = 0; round < 60; ++round) {
    const Geometry g = draw_geometry(random, two_d, true);
    const bool specials = random() % 3 == 0;
    std::vector<T> in(count(g.input)), w(count(g.weight)), bias(g.weight[0]);
    // Kept apart from the weights' specials because its negation is passed to the two-dimensional
    // form. It may be false only if no infinity or NaN can have been drawn into the input; the
    // weights may hold them either way.
    const bool input_specials = specials && random() % 2 == 0;
    for (T& v : in) v = make<T>(random, input_specials);
    for (T& v : w) v = make<T>(random, specials);
    // Rows of zeros at the top and the bottom of the input, told to the two-dimensional form.
    ZeroRows zero_rows;
    if (two_d && random() % 2 == 0) {
      zero_rows = {random() % 3, random() % 3};
      // The top is clamped first and the bottom to what is left, so the two bands cannot overlap:
      // with 3 input rows, a draw of 2 and 2 becomes 2 and 1.
      zero_rows.top = std::min<uint64_t>(zero_rows.top, g.input[1]);
      zero_rows.bottom = std::min<uint64_t>(zero_rows.bottom, g.input[1] - zero_rows.top);
      const size_t row = g.input[2] * g.input[3];
      // A single ZeroRows serves the whole batch, so the rows must be cleared in each image. The
      // top band gets zeros of either sign, the bottom band +0.
      for (size_t b = 0; b < g.input[0]; ++b) {
        T* image = in.data() + b * g.input[1] * row;
        std::fill_n(image, zero_rows.top * row, signed_zero<T>(random() % 2 == 0));
        std::fill_n(image + (g.input[1] - zero_rows.bottom) * row, zero_rows.bottom * row, signed_zero<T>(false));
      }
    }
    for (T& v : bias) v = random() % 10 == 0 ? make<T>(random, false) : make<T>(random, specials);
    // A bias of -0 tells skipping from adding: -0 plus a +0 product is +0, while a skipped product
    // leaves the -0 in place.
    if (!bias.empty() && random() % 4 == 0) bias[0] = signed_zero<T>(true);
    // Output channels that the groups do not reach keep this +0.
    std::vector<T> expected(count(g.output), signed_zero<T>(false));
    loop_nest<T>(
        g, [&](size_t oc) { return bias[oc]; },
        [&](T& acc, size_t x, size_t wi) {
          // The two-dimensional form leaves out a product with a zero factor, so 0 times infinity
          // adds nothing there. The general form adds it and the sum becomes NaN.
          if (!two_d || !(zero(in[x]) || zero(w[wi]))) acc = add_step(acc, in[x], w[wi]);
          return true;
        },
        [&](size_t at, T acc) { expected[at] = acc; });
    const bool strided = random() % 3 == 0;
    const Operand<T> input = operand(g.input, in, strided);
    const Operand<T> weight = operand(g.weight, w, random() % 3 == 0);
    const Operand<T> bias_view = operand({bias.size()}, bias, false);
    const ConvOutputOrder order = random() % 2 ? ConvOutputOrder::ChannelsFirst : ConvOutputOrder::ChannelsLast;
    for (const Setting s : settings()) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " input " << ::testing::PrintToString(g.input)
                                        << " weight " << ::testing::PrintToString(g.weight) << " groups " << g.groups
                                        << " strides " << ::testing::PrintToString(g.strides) << " dilations "
                                        << ::testing::PrintToString(g.dilations) << " isa " << int(s.isa) << " threads "
                                        << s.threads << " strided " << strided);
      // The arena limits how many threads the convolution can use, which is why the call runs
      // inside execute().
      tbb::task_arena arena(s.threads);
      const auto result = arena.execute([&] {
        return two_d ? convolution_2d_reference<T>(input.view, weight.view, bias_view.view, g.strides[0], g.strides[1],
                                                   g.dilations[0], g.dilations[1], g.groups, order, s.isa,
                                                   !input_specials, zero_rows)
                     : convolution_reference<T>(input.view, weight.view, bias_view.view, g.strides, g.dilations,
                                                g.groups, order, s.isa);
      });
      ASSERT_TRUE(result.has_value()) << result.error().message();
      Shape shape = g.output;
      // Moves the last extent to just after the batch: {2, 5, 7, 8} becomes {2, 8, 5, 7}.
      if (order == ConvOutputOrder::ChannelsFirst) std::rotate(shape.begin() + 1, shape.end() - 1, shape.end());
      ASSERT_EQ(Shape(result->shape().begin(), result->shape().end()), shape);
      std::vector<T> got = elements(*result);
      if (order == ConvOutputOrder::ChannelsFirst) {
        // [N, O, P] back to [N, P, O].
        const size_t o = g.output.back();
        // Positions per image and channel: 192 elements of shape [2, 3, 4, 8] give 192 / 2 / 8 =
        // 12. The test keeps the divisors from being 0 for an empty batch or no output channels.
        const size_t positions = o == 0 || g.output[0] == 0 ? 0 : count(g.output) / g.output[0] / o;
        std::vector<T> last(got.size());
        for (size_t b = 0; b < g.output[0]; ++b) {
          for (size_t c = 0; c < o; ++c) {
            for (size_t p = 0; p < positions; ++p) {
              last[(b * positions + p) * o + c] = got[(b * o + c) * positions + p];
            }
          }
        }
        got = last;
      }
      size_t wrong = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        if (!same(got[i], expected[i])) {
          // Only the first three differences are printed, but all are counted; the assertion after
          // the loop then ends the sweep at the first setting that fails.
          if (wrong++ < 3) {
            ADD_FAILURE() << "element " << i << " got " << bits_of(got[i]) << " expected " << bits_of(expected[i]);
          }
        }
      }
      ASSERT_EQ(wrong, 0U);
    }
  }
}

TEST(ConvolutionSweep, FloatNd) { float_sweep<float>(false, 1); }
TEST(ConvolutionSweep, Float2d) { float_sweep<float>(true, 2); }
TEST(ConvolutionSweep, Bf16Nd) { float_sweep<bf16>(false, 3); }
TEST(ConvolutionSweep, Bf162d) { float_sweep<bf16>(true, 4); }

// Like the float sweep, but with one call per round instead of a run over the settings, and with
// accumulator overflow as an expected outcome.
template <class T>
void quantized_sweep(bool two_d, unsigned seed) {
  std::mt19937 random(seed);
  for (int round = 0; round < 100; ++round) {
    // The quantized two-dimensional form refuses a dilation of 0, so zeros are drawn only for the
    // general form.
    const Geometry g = draw_geometry(random, two_d, !two_d);
    std::vector<T> in(count(g.input)), w(count(g.weight));
    for (T& v : in) v = static_cast<T>(random());
    for (T& v : w) v = static_cast<T>(random());
    const size_t o = g.weight[0];
    const bool overflow = random() % 6 == 0;
    std::vector<int32_t> bias(o);
    // One round in six takes biases from the full 32-bit range, so that accumulation can overflow.
    // In the others it cannot: at most 27 taps of 140 channels, each product at most 255 * 255 in
    // magnitude, add up to 245,794,500, far below 2^31.
    for (int32_t& b : bias) b = overflow ? int32_t(random()) : int32_t(random() % 20001) - 10000;
    ChannelRequantizeParams params;
    const size_t lists = random() % 3 == 0 ? 1 : random() % 4 == 0 ? 2 : o;
    // At least one entry is made even when there are no output channels.
    for (size_t i = 0; i < std::max<size_t>(lists, 1); ++i) {
      // The magnitude lies between 2^30 and 2^31 - 1, so it fits int32_t with either sign.
      params.multipliers.push_back(int32_t((1U << 30) + random() % (1U << 30)) * (random() % 8 == 0 ? -1 : 1));
      params.shifts.push_back(int8_t(int(random() % 12) - 9));
      params.weight_zero_points.push_back(int32_t(random() % 256) - (std::is_signed_v<T> ? 128 : 0));
    }
    params.input_zero_point = int32_t(random() % 256) - (std::is_signed_v<T> ? 128 : 0);
    params.output_zero_point = int32_t(random() % 256) - (std::is_signed_v<T> ? 128 : 0);
    params.slice = random() % 5;
    const size_t n = params.multipliers.size();
    // Lists as long as the output channels are read per channel; with another length, entry 0
    // serves them all. Two entries for five channels therefore leave the second unused.
    const auto entry = [&](const auto& list, size_t oc) { return n == o ? list[oc] : list[0]; };
    std::vector<T> expected(count(g.output), T{0});
    std::optional<int32_t> overflow_bias;
    // Reduces modulo 2^32, so 2^31 becomes -2^31.
    const auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
    // `add` receives only offsets, so the channel is handed over here; loop_nest calls `start`
    // before the first `add` of an element.
    size_t current = 0;
    const bool ok = loop_nest<int32_t>(
        g,
        [&](size_t oc) {
          current = oc;
          return bias[oc];
        },
        [&](int32_t& acc, size_t x, size_t wi) {
          const int32_t xp = wrap(int64_t{in[x]} - params.input_zero_point);
          const int32_t wp = wrap(int64_t{w[wi]} - entry(params.weight_zero_points, current));
          const int32_t product = wrap(int64_t{wp} * int64_t{xp});
          // The range check applies to each partial sum, so an element fails even if later
          // products would bring its total back into range.
          const int64_t sum = int64_t{acc} + product;
          if (sum < std::numeric_limits<int32_t>::min() || sum > std::numeric_limits<int32_t>::max()) {
            // The error message quotes the bias of the element that failed, here the first one in
            // loop_nest's order: batch, group, channel, position.
            overflow_bias = bias[current];
            return false;
          }
          acc = int32_t(sum);
          return true;
        },
        [&](size_t at, int32_t acc) {
          // Channels are the last axis of the output, so the remainder is the channel. With no
          // channels there is no element to store, hence no division by zero.
          const size_t oc = at % o;
          int32_t y = multiply_by_quantized_multiplier(acc, entry(params.multipliers, oc), entry(params.shifts, oc));
          // The output zero point is added before the clamp, so the stored value saturates at the
          // limits of T.
          y = wrap(int64_t{y} + params.output_zero_point);
          y = std::clamp<int32_t>(y, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
          expected[at] = static_cast<T>(y);
        });
    const Operand<T> input = operand(g.input, in, random() % 3 == 0);
    const Operand<T> weight = operand(g.weight, w, random() % 3 == 0);
    const Operand<int32_t> bias_view = operand({bias.size()}, bias, random() % 3 == 0);
    SCOPED_TRACE(::testing::Message() << "round " << round << " input " << ::testing::PrintToString(g.input)
                                      << " weight " << ::testing::PrintToString(g.weight) << " groups " << g.groups
                                      << " strides " << ::testing::PrintToString(g.strides) << " dilations "
                                      << ::testing::PrintToString(g.dilations) << " lists " << n);
    const auto result =
        two_d ? quantized_convolution_2d_reference<T>(params, input.view, weight.view, bias_view.view, g.strides[0],
                                                      g.strides[1], g.dilations[0], g.dilations[1], g.groups)
              : quantized_convolution_reference<T>(params, input.view, weight.view, bias_view.view, g.strides,
                                                   g.dilations, g.groups);
    // A false `ok` means that the accumulating step set `overflow_bias`, so it can be
    // dereferenced; `expected` is then only partly filled and is not compared.
    if (!ok) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                "overflow occurred during accumulation, bias: " + std::to_string(*overflow_bias));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(Shape(result->shape().begin(), result->shape().end()), g.output);
    ASSERT_EQ(elements(*result), expected);
  }
}

TEST(ConvolutionSweep, QuantizedNdSigned) { quantized_sweep<int8_t>(false, 5); }
TEST(ConvolutionSweep, QuantizedNdUnsigned) { quantized_sweep<uint8_t>(false, 6); }
TEST(ConvolutionSweep, Quantized2dSigned) { quantized_sweep<int8_t>(true, 7); }
TEST(ConvolutionSweep, Quantized2dUnsigned) { quantized_sweep<uint8_t>(true, 8); }

// The debug trace of the two-dimensional quantized form, built from its definition: a group
// past the first, a window of 36 pairs (two lines), a row stride of 2, two batches; then an
// overflow, after which the failing element's first event is the last one.
class Messages : public base::log::Subscriber {
 public:
  // Joins target, span name and message with bars; an event outside a span shows "-".
  void on_event(const base::log::Event& event) override {
    texts.push_back(std::string(event.target) + "|" + std::string(event.span ? event.span->name : "-") + "|" +
                    event.message);
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}
  std::vector<std::string> texts;
};

// Upper case without leading zeros, negative values in two's complement: 10 gives "A" and -1 gives
// "FFFFFFFF".
std::string hex(int32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<uint32_t>(v));
  return text;
}

TEST(ConvolutionSweep, QuantizedTraceTexts) {
  std::mt19937 random(9);
  // 5 input rows under 3 kernel rows at stride 2 give 2 output rows, and 3 columns give 1. With 2
  // batches and 4 channels that is 16 elements, each with two events.
  const Shape input_shape{2, 5, 3, 8}, weight_shape{4, 3, 3, 4};
  const uint64_t sh = 2, sw = 1, groups = 2;
  std::vector<int8_t> in(count(input_shape)), w(count(weight_shape));
  for (int8_t& v : in) v = static_cast<int8_t>(random());
  for (int8_t& v : w) v = static_cast<int8_t>(random());
  std::vector<int32_t> bias{-1, 7, 100000, -5};
  // One entry per list serves all four channels. The last three values are the slice number 11,
  // the input zero point -4 and the output zero point 6, and they return in the expected texts as
  // "NxHP[11]", the + 4 on the input and the + 6 on the result.
  ChannelRequantizeParams params{{1 << 30}, {-3}, {3}, 11, -4, 6};
  const std::string tail = ",\n" + std::string(28, ' ');
  const std::string prefix = "npu_alu::quantization::convolution|conv_calc|";
  const auto run = [&](std::vector<int32_t> b) {
    const auto recorder = std::make_shared<Messages>();
    // The subscriber and the level are global to the logger, so both are put back once the call is
    // over. The recorder is held here as well, so its texts can still be read afterwards.
    const auto previous = base::log::set_subscriber(recorder);
    const base::log::LevelFilter level = base::log::max_level();
    base::log::set_max_level(base::log::LevelFilter::Debug);
    const NdArray<int8_t> x = NdArray<int8_t>::from_elements(input_shape, in).value();
    const NdArray<int8_t> f = NdArray<int8_t>::from_elements(weight_shape, w).value();
    const NdArray<int32_t> bias_array = NdArray<int32_t>::from_elements({b.size()}, b).value();
    const auto result =
        quantized_convolution_2d_reference<int8_t>(params, x.view(), f.view(), bias_array.view(), sh, sw, 1, 1, groups);
    base::log::set_subscriber(previous);
    base::log::set_max_level(level);
    return std::make_pair(result.has_value() ? std::string("ok") : result.error().message(), recorder->texts);
  };
  // Expected events, element by element in the loop order (batch, row, column, channel).
  std::vector<std::string> expected;
  for (size_t b = 0; b < 2; ++b) {
    for (size_t oh = 0; oh < 2; ++oh) {
      for (size_t ow = 0; ow < 1; ++ow) {
        for (size_t oc = 0; oc < 4; ++oc) {
          const size_t g = oc / 2;
          std::string pairs;
          int64_t acc = bias[oc];
          size_t t = 0;
          for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < 3; ++j) {
              for (size_t c = 0; c < 4; ++c) {
                // The pairs show the operands after their zero points are taken off: minus -4 for
                // the input, minus 3 for the weight.
                const int32_t x = in[offset(input_shape, {b, oh * sh + i, ow * sw + j, g * 4 + c})] + 4;
                const int32_t f = w[offset(weight_shape, {oc, i, j, c})] - 3;
                // A new line with the running index starts at every 32nd pair, so the 36 pairs
                // fall under "0:" and "32:".
                if (t % 32 == 0) pairs += "\n" + std::to_string(t) + ":\t";
                pairs += "(" + hex(x) + "," + hex(f) + "), ";
                acc += int64_t{x} * f;
                ++t;
              }
            }
          }
          expected.push_back(prefix + "\nslice:  NxHP[11],\ncommon: G[" + std::to_string(g) + "], |C|=4,\ninput:  H[" +
                             std::to_string(oh) + ".._+3]W[" + std::to_string(ow) + ".._+3],\noutput: H[" +
                             std::to_string(oh * sh) + "]W[" + std::to_string(ow * sw) + "]C[" + std::to_string(oc) +
                             "],\ninput_slice X weight_slice: " + pairs + ",\nbias: " + hex(bias[oc]) + tail);
          // The traced value is taken before saturation to int8_t. Multiplier 2^30 with shift -3
          // scales by 1/16, so an accumulator of 100000 would be traced as 6250 + 6 = 6256.
          const int32_t q = multiply_by_quantized_multiplier(static_cast<int32_t>(acc), 1 << 30, -3) + 6;
          expected.push_back(prefix + "\nacc: " + std::to_string(acc) + ",\nquantized: " + std::to_string(q) +
                             " (multiplier(1073741824), left_shift(-3), output_offset(6))" + tail);
        }
      }
    }
  }
  const auto [outcome, texts] = run(bias);
  EXPECT_EQ(outcome, "ok");
  ASSERT_EQ(texts.size(), expected.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], expected[i]) << i;

  // Channel 2 of the first element overflows: events of channels 0 and 1, then its first.
  std::vector<int32_t> high = bias;
  high[2] = std::numeric_limits<int32_t>::max();
  const auto [overflow, partial] = run(high);
  EXPECT_EQ(overflow, "overflow occurred during accumulation, bias: 2147483647");
  ASSERT_EQ(partial.size(), 5U);
  // Only the first event of an element carries the bias, so finding it here shows that the trace
  // ended before an accumulator event for channel 2.
  EXPECT_NE(partial[4].find(",\nbias: 7FFFFFFF"), std::string::npos) << partial[4];
}

}  // namespace
}  // namespace npu_alu
