// The conversion kernels bit for bit, the zero-point kernels and the f64 functions at their
// special values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/testing/panic_message.h"
#include "kernel_tensors.h"
#include "npu-executor-common/elementwise/bf16_rules.h"
#include "npu-executor-common/elementwise/unary_kernels.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::bf16;
using npu_ir_common::f8_e4;
using npu_ir_common::f8_e5;
using npu_ir_common::QuantizationParameter;
using testing::array;
using testing::bits;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds a float from its 32-bit word, which is how the tests reach NaN payloads, single
// subnormals and neighbours of a tie that are awkward to write as literals.
float from_bits(uint32_t word) { return std::bit_cast<float>(word); }

// The stored bits of each result of `kernel` over `inputs`.
template <class Out, class In>
std::vector<uint64_t> result_bits(base::NdArray<Out> (*kernel)(base::NdView<In>), const std::vector<In>& inputs) {
  // The input array is a temporary that dies at the end of this statement, so the code below
  // relies on the kernel returning an array that holds its own elements.
  const base::NdArray<Out> out = kernel(array<In>({inputs.size()}, inputs).view());
  std::vector<uint64_t> words;
  for (const Out& value : out.elements()) {
    // The word is zeroed because the copy fills just sizeof(Out) bytes of it. On a little-endian
    // host those are the low bytes, so a bf16 1.0 reads 0x3F80, and a negative int32 is not
    // sign-extended: -128 reads 0xFFFFFF80.
    uint64_t word = 0;
    std::memcpy(&word, &value, sizeof(Out));
    words.push_back(word);
  }
  return words;
}

// Makes values of a small float type from raw codes. The cast narrows to the type of the `bits`
// member, so one helper serves the 8-bit and the 16-bit formats; a code wider than that member
// would lose its upper bits.
template <class Code>
std::vector<Code> codes(std::initializer_list<unsigned> values) {
  std::vector<Code> out;
  for (const unsigned value : values) out.push_back(Code::from_bits(static_cast<decltype(Code::bits)>(value)));
  return out;
}

TEST(UnaryConversions, FloatNarrowings) {
  // Halfway between the largest finite bf16, 0x7F7F, and the next code, 0x7F80, which is infinity.
  // The tie goes to the even code, so this input overflows, while the float one step below it
  // (0x7F7F7FFF) still gives 0x7F7F.
  const float largest_bf16_tie = from_bits(0x7F7F8000);
  // A bf16 step at 1.0 is 2^-7, so 1 + 2^-8 is a tie and goes to the even 0x3F80, one float step
  // more gives 0x3F81, and 1 + 3 * 2^-8 ties up to 0x3F82. Subnormals become the zero of their
  // sign, the least normal 2^-126 survives as 0x0080, and a NaN of either sign becomes 0x7FC0.
  EXPECT_EQ(result_bits(f32_array_to_bf16,
                        {1.0F, 1 + 0x1p-8F + 0x1p-23F, 1 + 0x1p-8F, 1 + 3 * 0x1p-8F, from_bits(0x7F7FFFFF),
                         largest_bf16_tie, from_bits(0x7F7F7FFF), kInf, -kInf, from_bits(1), from_bits(0x80000001),
                         0x1p-126F, -0.0F, from_bits(0xFFC00000), from_bits(0x7F800001)}),
            (std::vector<uint64_t>{0x3F80, 0x3F81, 0x3F80, 0x3F82, 0x7F80, 0x7F80, 0x7F7F, 0x7F80, 0xFF80, 0x0000,
                                   0x8000, 0x0080, 0x8000, 0x7FC0, 0x7FC0}));
  // The largest finite value is 57344 (0x7B); 61440 is halfway to 65536 and ties to infinity,
  // 0x7C. The least subnormal is 2^-16, so 2^-17 ties down to zero and -2^-18 leaves a negative
  // zero, 0x80.
  EXPECT_EQ(result_bits(f32_array_to_f8_e5m2, {57344.0F, 61440.0F, 1e6F, kInf, -1e6F, -kInf, std::nanf(""),
                                               -std::nanf(""), 1.0F, 0x1p-17F, 0x1p-16F, -0x1p-18F}),
            (std::vector<uint64_t>{0x7B, 0x7C, 0x7C, 0x7C, 0xFC, 0xFC, 0x7E, 0x7E, 0x3C, 0x00, 0x01, 0x80}));
  // This format has no infinity: values past 448 (0x7E), infinities included, stop at the largest
  // finite code of their sign. At the small end the step is 2^-9, so half a step ties to 0, three
  // quarters round to 1, and one and a half tie to the even 2.
  EXPECT_EQ(result_bits(f32_array_to_f8_e4m3, {448.0F, 464.0F, 480.0F, 1000.0F, kInf, -kInf, std::nanf(""), 0x1p-10F,
                                               1.5F * 0x1p-10F, 1.5F * 0x1p-9F, -3.0F}),
            (std::vector<uint64_t>{0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0xFE, 0x7F, 0x00, 0x01, 0x02, 0xC4}));
  // 65520 lies halfway between the largest finite f16, 65504, and 65536, and ties to infinity.
  // 2^-24 is the least subnormal and is kept; half of it goes to zero with the sign preserved.
  EXPECT_EQ(result_bits(f32_array_to_f16, {65504.0F, 65520.0F, -kInf, -std::nanf(""), 0x1p-25F, 0x1p-24F, -0x1p-25F}),
            (std::vector<uint64_t>{0x7BFF, 0x7C00, 0xFC00, 0x7E00, 0x0000, 0x0001, 0x8000}));
}

TEST(UnaryConversions, FloatWideningsAndCopies) {
  // This widening drops NaN signs and payloads (0x7FC1 and 0xFFC0 both give 0x7FC00000) and turns
  // bf16 subnormals into signed zeros. The least normal, 0x0080, passes unchanged.
  EXPECT_EQ(
      result_bits(bf16_array_to_f32, codes<bf16>({0x3F80, 0x7F80, 0xFF80, 0x7FC1, 0xFFC0, 0x0001, 0x8001, 0x0080})),
      (std::vector<uint64_t>{0x3F800000, 0x7F800000, 0xFF800000, 0x7FC00000, 0x7FC00000, 0x00000000, 0x80000000,
                             0x00800000}));
  // Unlike bf16, the subnormals of an 8-bit float are normal numbers in f32, so code 0x01 keeps
  // its value 2^-16 instead of becoming zero.
  EXPECT_EQ(result_bits(f8_e5m2_array_to_f32, codes<f8_e5>({0x01, 0x7B, 0x7C, 0xFC, 0x7D, 0xFF, 0x80})),
            (std::vector<uint64_t>{bits(0x1p-16F), bits(57344.0F), bits(kInf), bits(-kInf), 0x7FC00000, 0x7FC00000,
                                   0x80000000}));
  // 0x7E is the finite 448 here, not a special value; with no infinities in the format, just 0x7F
  // and 0xFF widen to NaN.
  EXPECT_EQ(result_bits(f8_e4m3_array_to_f32, codes<f8_e4>({0x01, 0x7E, 0xFE, 0x7F, 0xFF})),
            (std::vector<uint64_t>{bits(0x1p-9F), bits(448.0F), bits(-448.0F), 0x7FC00000, 0x7FC00000}));
  // A signalling NaN is copied as it is.
  EXPECT_EQ(result_bits(f32_array_to_f32, {from_bits(0x7F800001), -0.0F}),
            (std::vector<uint64_t>{0x7F800001, 0x80000000}));
  // The word is 0x80000000 and not a sign-extended 64-bit value because result_bits copies four
  // bytes.
  EXPECT_EQ(result_bits(i32_array_to_i32, {std::numeric_limits<int32_t>::min()}), std::vector<uint64_t>{0x80000000});
}

TEST(UnaryConversions, IntegerNarrowingsAndWidenings) {
  const int32_t min = std::numeric_limits<int32_t>::min();
  // Takes the kernel as `auto` because the kernels differ in result element type. Results are
  // widened to int64_t so that i4, i8, i16 and bool outputs can be compared with one kind of
  // vector.
  const auto signed_results = [](auto kernel, std::vector<int32_t> inputs) {
    const auto results = kernel(array<int32_t>({inputs.size()}, inputs).view());
    std::vector<int64_t> out;
    for (const auto& value : results.elements()) {
      // i4 is a class read through value(), the other results are plain integers or bool without
      // such a member. In this generic lambda the branch not taken is discarded, so both kinds
      // compile.
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, npu_ir_common::i4>) {
        out.push_back(value.value());
      } else {
        out.push_back(value);
      }
    }
    return out;
  };
  // The low four bits are kept and read as two's complement: 8 is 1000 and gives -8, 16 loses its
  // one set bit and gives 0, and -9 ends in 0111 and gives 7.
  EXPECT_EQ(signed_results(i32_array_to_i4, {7, 8, 15, 16, -9}), (std::vector<int64_t>{7, -8, -1, 0, 7}));
  // Wraps modulo 256: 300 - 256 = 44, and -129 + 256 = 127. The saturating kernel below gets the
  // same 300 and -129 and must stop at the bounds instead.
  EXPECT_EQ(signed_results(i32_array_to_i8, {127, 128, 255, 256, -129, 300}),
            (std::vector<int64_t>{127, -128, -1, 0, 127, 44}));
  EXPECT_EQ(signed_results(i32_array_to_i8_saturating, {300, -129, 5}), (std::vector<int64_t>{127, -128, 5}));
  // 70000 - 65536 = 4464, and -32769 wraps round to 32767.
  EXPECT_EQ(signed_results(i32_array_to_i16, {70000, -32769}), (std::vector<int64_t>{4464, 32767}));
  // The rule is "not zero", not a truncation: the low bits of the least int32 are all zero, yet it
  // must give true.
  EXPECT_EQ(signed_results(i32_array_to_bool, {0, -1, min}), (std::vector<int64_t>{0, 1, 1}));
  EXPECT_EQ(result_bits(i8_array_to_i32, std::vector<int8_t>{-128, 127}), (std::vector<uint64_t>{0xFFFFFF80, 127}));
  EXPECT_EQ(result_bits(u8_array_to_i32, std::vector<uint8_t>{255}), std::vector<uint64_t>{255});
}

// Any strides: permuted and reversed views give the rule at every index.
TEST(UnaryConversions, StridedInputs) {
  const auto values = array<int32_t>({2, 3}, {1, 200, 3, 400, 5, 600});
  // The rows {1, 200, 3} and {400, 5, 600} become {1, 400}, {200, 5}, {3, 600} after the
  // permutation, and the step of -1 reverses each pair to {400, 1}, {5, 200}, {600, 3}. The view
  // thus has a negative stride and is not contiguous.
  const auto flipped = values.view().permute({1, 0}).value().slice(1, 0, 2, -1).value();
  const auto out = i32_array_to_i8(flipped);
  EXPECT_EQ(std::vector<size_t>(out.shape().begin(), out.shape().end()), (std::vector<size_t>{3, 2}));
  // The output is read in row-major order of the view's shape, so a kernel walking the input's
  // memory order would fail here. The values wrap as above: 400 gives -112, 200 gives -56 and 600
  // gives 88.
  EXPECT_EQ(std::vector<int8_t>(out.elements().begin(), out.elements().end()),
            (std::vector<int8_t>{-112, 1, 5, -56, 88, 3}));
}

TEST(ZeroPointKernels, SubtractZeroPoints) {
  const auto elements = [](const base::NdArray<int32_t>& a) {
    return std::vector<int32_t>(a.elements().begin(), a.elements().end());
  };
  // The difference is taken in 32 bits: 127 - (-128) = 255 does not fit the input's int8.
  EXPECT_EQ(elements(subtract_zero_point(array<int8_t>({3}, {-128, 127, 0}).view(), -128)),
            (std::vector<int32_t>{0, 255, 128}));
  // 0 minus the least int32 is 2^31, which int32 cannot hold; the expected result wraps back to
  // the least int32.
  EXPECT_EQ(elements(subtract_zero_point(array<int8_t>({1}, {0}).view(), std::numeric_limits<int32_t>::min())),
            (std::vector<int32_t>{std::numeric_limits<int32_t>::min()}));
  EXPECT_EQ(elements(subtract_zero_point(array<uint8_t>({2}, {0, 255}).view(), 255)), (std::vector<int32_t>{-255, 0}));

  // Filter [channels, 1, 2]: every channel less its own zero point.
  const auto filter = array<int32_t>({2, 1, 2}, {0, 255, 10, 20});
  // One zero point per index of axis 0: channel 0 loses 128 (0 gives -128, 255 gives 127) and
  // channel 1 loses 1 (10 gives 9, 20 gives 19).
  const std::vector<int32_t> zero_points{128, 1};
  EXPECT_EQ(elements(subtract_channel_zero_points(filter.view(), zero_points)),
            (std::vector<int32_t>{-128, 127, 9, 19}));
  // One zero point for two channels: channel 0 finds its own, channel 1 indexes past the end and
  // panics.
  EXPECT_EQ(base::testing::panic_message([&] { subtract_channel_zero_points(filter.view(), std::vector<int32_t>{7}); }),
            "index out of bounds: the len is 1 but the index is 1");
  // Three channels without elements and no zero points at all: the list must not be indexed when
  // there is nothing to subtract from.
  const auto empty = base::NdArray<int32_t>::filled({3, 0, 2}).value();
  EXPECT_EQ(subtract_channel_zero_points(empty.view(), {}).size(), 0U);
}

TEST(ZeroPointKernels, Int8QuantizationRules) {
  // With the range {0, 255} a code step is 1 and code -128 stands for 0, so the zero point is
  // -128. The symmetric range gives 0, and so do the two ranges of zero width at zero, whichever
  // sign their zeros have.
  const auto parameters = array<QuantizationParameter>({4}, {{-1, 1}, {0, 255}, {0, 0}, {-0.0, 0.0}});
  const auto zero_points = int8_zero_points(parameters.view());
  EXPECT_EQ(std::vector<int32_t>(zero_points.elements().begin(), zero_points.elements().end()),
            (std::vector<int32_t>{0, -128, 0, 0}));
  // An empty range away from zero has no usable zero point, and the kernel panics instead of
  // returning an error.
  EXPECT_EQ(base::testing::panic_message([] { int8_zero_points(array<QuantizationParameter>({1}, {{1, 1}}).view()); }),
            "zero point is infinite when max == min != 0");
  // The same bad range fills an array of no elements, so no parameter is examined and nothing
  // panics.
  EXPECT_EQ(int8_zero_points(base::NdArray<QuantizationParameter>::filled({0}, {1, 1}).value().view()).size(), 0U);

  // The scale is the width of the range over 255. A range of zero width gives 2^-52 instead of 0,
  // and {3, 3}, unlike a nonzero empty range in the zero-point kernel, does not panic. A NaN bound
  // comes through as NaN, checked with isnan because NaN compares unequal to itself.
  const auto scales =
      int8_scales(array<QuantizationParameter>({4}, {{-1, 1}, {3, 3}, {-0.0, 0.0}, {0, std::nan("")}}).view());
  EXPECT_EQ(scales.elements()[0], 2.0 / 255);
  EXPECT_EQ(scales.elements()[1], 0x1p-52);
  EXPECT_EQ(scales.elements()[2], 0x1p-52);
  EXPECT_TRUE(std::isnan(scales.elements()[3]));
}

TEST(F64Functions, SpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  // Results are compared as words so that -0.0 and 0.0 count as different.
  const auto apply = [](base::NdArray<double> (*kernel)(base::NdView<double>), std::vector<double> inputs) {
    const auto results = kernel(array<double>({inputs.size()}, inputs).view());
    std::vector<uint64_t> out;
    for (const double value : results.elements()) {
      // NaNs of any sign and payload are replaced by one word, since the test asks whether a
      // result is NaN and not which one.
      out.push_back(std::isnan(value) ? 0x7FF8000000000000 : std::bit_cast<uint64_t>(value));
    }
    return out;
  };
  // Puts the expected values through the same mapping as `apply`, so the two sides can be compared
  // word for word.
  const auto words = [](std::vector<double> values) {
    std::vector<uint64_t> out;
    for (const double value : values)
      out.push_back(std::isnan(value) ? 0x7FF8000000000000 : std::bit_cast<uint64_t>(value));
    return out;
  };
  EXPECT_EQ(apply(sqrt_array, {-0.0, -1.0, inf, 4.0}), words({-0.0, nan, inf, 2.0}));
  EXPECT_EQ(apply(sin_array, {-0.0, nan, inf, -inf}), words({-0.0, nan, nan, nan}));
  EXPECT_EQ(apply(cos_array, {0.0, inf}), words({1.0, nan}));
  // Both zeros give negative infinity; the sign of the zero does not matter to the logarithm,
  // while sqrt, sin and erf above and below keep it.
  EXPECT_EQ(apply(log_array, {0.0, -0.0, -1.0, 1.0}), words({-inf, -inf, nan, 0.0}));
  EXPECT_EQ(apply(exp_array, {1000.0, -inf, 0.0}), words({inf, 0.0, 1.0}));
  EXPECT_EQ(apply(erf_array, {inf, -0.0}), words({1.0, -0.0}));
  // For a NaN the expected sigmoid is a one carrying the sign of the NaN, not a NaN.
  EXPECT_EQ(apply(sigmoid_array, {nan, -nan, -inf, inf}), words({1.0, -1.0, 0.0, 1.0}));
  // tanh is expected to pass NaN on but to return +0.0 for -0.0, unlike sin and erf.
  EXPECT_EQ(apply(tanh_array, {-0.0, inf, -inf, nan}), words({0.0, 1.0, -1.0, nan}));
}

// The four bf16 rules on the inputs where they part: NaN payloads, subnormals, zeros, overflow.
TEST(Bf16Rules, FourRulesStandApart) {
  // One bf16 word and the f32 word that each of the two widening rules must give for it.
  struct Widening {
    uint16_t bf16;
    uint32_t quiet;
    uint32_t flushing;
  };
  // The quiet rule shifts the word up by 16 bits and sets the quiet bit, keeping sign and payload:
  // 0x7F81 gives 0x7FC10000. The flushing rule gives one NaN for all and zeros for subnormals. On
  // zero and 1.0, the last two rows, the rules agree.
  const Widening widenings[] = {
      {0x7F81, 0x7FC10000, 0x7FC00000}, {0xFF81, 0xFFC10000, 0x7FC00000}, {0x0001, 0x00010000, 0x00000000},
      {0x8040, 0x80400000, 0x80000000}, {0x8000, 0x80000000, 0x80000000}, {0x3F80, 0x3F800000, 0x3F800000},
  };
  for (const Widening& w : widenings) {
    // Compared as words because the NaN rows would fail a float comparison even when right.
    EXPECT_EQ(bits(bf16_to_f32_quiet(w.bf16)), w.quiet) << w.bf16;
    EXPECT_EQ(bits(bf16_to_f32_flushing(w.bf16)), w.flushing) << w.bf16;
  }
  struct Narrowing {
    uint32_t f32;
    uint16_t nearest_even;
    uint16_t flushing;
  };
  // 0x7F800001 would be cut to 0x7F80, an infinity, so the quiet bit is needed to keep it a NaN.
  // The subnormal 0x00018000 is a tie between codes 1 and 2 and goes to the even 2 under the first
  // rule, to zero under the flushing one.
  const Narrowing narrowings[] = {
      {0xFFC12345, 0xFFC1, 0x7FC0}, {0x7F800001, 0x7FC0, 0x7FC0}, {0x00018000, 0x0002, 0x0000},
      {0x80400000, 0x8040, 0x8000}, {0x7F7FFFFF, 0x7F80, 0x7F80}, {0x3F808000, 0x3F80, 0x3F80},
  };
  for (const Narrowing& n : narrowings) {
    EXPECT_EQ(f32_to_bf16_nearest_even(from_bits(n.f32)), n.nearest_even) << n.f32;
    EXPECT_EQ(f32_to_bf16_flushing(from_bits(n.f32)), n.flushing) << n.f32;
  }
}

}  // namespace
}  // namespace npu_executor_common
