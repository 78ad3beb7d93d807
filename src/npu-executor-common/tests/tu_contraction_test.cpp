// The tensor-unit contraction on the host: its integer and float paths against plain
// references, the lane rules of the float path, the axes an output repeats, the refused pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "kernel_tensors.h"
#include "npu-executor-common/tu_contraction/tu_contraction.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-mac-tree/mac_tree_contraction.h"
#include "tu_contraction_operator.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir::tensor_kernel::ReduceKind;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using K = ElementKind;

// The three sizes are shared by the row-major input x[m * kK + k], filter w[k * kN + n] and output
// out[m * kN + n]. K and N are both 4, so a filter read the wrong way round still has a fitting
// size; only the axis labels and the compared values tell the two apart.
constexpr uint64_t kM = 3;
constexpr uint64_t kK = 4;
constexpr uint64_t kN = 4;

// The contraction's output as values of T, or the error's message.
template <class T>
std::string computed(const npu_ir::op::LowLevelTuContraction& p, const TensorLikeMap& map) {
  // A refusal is turned into its message and a result into formatted text, so one EXPECT_EQ on
  // strings serves both: a contraction that fails where values are expected prints its reason in
  // the mismatch.
  const auto buffer = calculate_low_level_tu_contraction(p, map);
  if (!buffer) return buffer.error().message();
  return fmt::format("{}", values_of<T>(*buffer));
}

std::vector<int8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  // The distribution runs over int because the standard does not allow an 8-bit type there. Both
  // bounds are inclusive, so each value fits the cast to int8_t.
  std::uniform_int_distribution<int> byte(-128, 127);
  std::vector<int8_t> values(n);
  for (int8_t& v : values) v = static_cast<int8_t>(byte(rng));
  return values;
}

// sum over k of (x[m, k] - zi) x (w[k, n] - zf) in 64 bits, wrapped to 32.
std::vector<int32_t> wrapped_matmul(const std::vector<int8_t>& x, const std::vector<int8_t>& w, int64_t zi,
                                    int64_t zf) {
  std::vector<int32_t> out;
  for (uint64_t m = 0; m < kM; ++m) {
    for (uint64_t n = 0; n < kN; ++n) {
      int64_t sum = 0;
      // The int64_t zero points widen each difference before the multiplication, so neither the
      // product nor the sum is cut to 32 bits on the way.
      for (uint64_t k = 0; k < kK; ++k) sum += (x[m * kK + k] - zi) * (w[k * kN + n] - zf);
      // The cast to uint32_t keeps the sum modulo 2^32 and the second cast reads those bits as
      // signed: a sum of 2^31 would come out as -2^31. The reduction is done once, at the end,
      // which gives the same bits as wrapping after each addition.
      out.push_back(static_cast<int32_t>(static_cast<uint32_t>(sum)));
    }
  }
  return out;
}

TensorLikeMap matmul_map(TensorLike input, TensorLike filter, ElementType output_type) {
  // The output entry carries only a shape and an element type, no buffer; the values come back
  // from the calculation. Tests that need a further tensor add it to the returned map.
  return map_of({std::move(input), std::move(filter), TensorLike(projection({{"m", kM}, {"n", kN}}), output_type)});
}

TEST(TuContractionInt8, EqualsTheWrappedInt64EinsumWithEveryZeroPointSource) {
  // A fixed seed makes a failure repeatable. The expectation is computed from the same bytes, so
  // it does not depend on which values the generator yields.
  std::mt19937 rng(7);
  const std::vector<int8_t> x = random_bytes(rng, kM * kK);
  const std::vector<int8_t> w = random_bytes(rng, kK * kN);
  // The two ranges give the element types zero points of their own. The cases below ask the type
  // for them with zero_point() and do not write the numbers down, so the expectation follows the
  // quantization rule.
  const ElementType int8_in(K::Int8, QuantizationInfo{{{-100.0, 155.0}}, {}});
  const ElementType int8_filter(K::Int8, QuantizationInfo{{{-1.0, 1.0}}, {}});
  const npu_ir_common::ZeroPointOperand none = npu_ir_common::NoZeroPoint{};
  // Each case pairs the zero-point operands handed to the contraction with the plain numbers the
  // reference subtracts.
  struct Case {
    const char* name;
    ElementType input_type, filter_type;
    npu_ir_common::ZeroPointOperand zi, zf;
    int64_t expected_zi, expected_zf;
  };
  const std::vector<Case> cases = {
      {"raw, none", K::RawInt8, K::RawInt8, none, none, 0, 0},
      {"quantized, their own", int8_in, int8_filter, none, none, int8_in.zero_point(), int8_filter.zero_point()},
      {"given wins", int8_in, int8_filter, npu_ir_common::ConstantZeroPoint{5}, npu_ir_common::ConstantZeroPoint{-7}, 5,
       -7},
      // Products of about 2^24 each: the sums leave 32 bits and wrap.
      {"large", K::RawInt8, K::RawInt8, npu_ir_common::ConstantZeroPoint{100000},
       npu_ir_common::ConstantZeroPoint{-300}, 100000, -300},
      {"tensor byte 0xFF", K::RawInt8, K::RawInt8, npu_ir_common::TensorZeroPoint{TensorIndex{3}}, none, -1, 0},
  };
  for (const Case& c : cases) {
    TensorLikeMap map = matmul_map(tensor(projection({{"m", kM}, {"k", kK}}), c.input_type, x),
                                   tensor(projection({{"k", kK}, {"n", kN}}), c.filter_type, w), K::RawInt32);
    // The tensor is present for each case, but only the last one refers to index 3. Its byte is
    // stored as unsigned 0xFF and read as a signed 8-bit value, hence the expected zero point -1.
    map.insert(TensorIndex{3}, tensor(dims({1}), K::RawInt8, std::vector<uint8_t>{0xFF}));
    // The tiles name bf16 although the operands are bytes. The expected values are exact integer
    // sums, so this also pins that the tiling type does not draw int8 operands into the float
    // path.
    npu_ir::op::LowLevelTuContraction p = contraction_of(matmul_tiles(kM, kK, kN, K::Bfloat16));
    p.input_zero_point = c.zi;
    p.filter_zero_point = c.zf;
    EXPECT_EQ(computed<int32_t>(p, map), fmt::format("{}", wrapped_matmul(x, w, c.expected_zi, c.expected_zf)))
        << c.name;
  }
}

TEST(TuContractionInt8, MaxAndMulTakeTheLargestProduct) {
  // The last input row is all -1 so that it meets the -128 of the filter: the product 128 does not
  // fit in 8 bits and must survive as the maximum of output cell [2, 3].
  const std::vector<int8_t> x = {1, -2, 3, 0, 4, 5, -6, 7, -1, -1, -1, -1};
  const std::vector<int8_t> w = {2, -1, 0, 1, 3, 3, -3, 0, -5, 1, 2, 2, 1, 1, 1, -128};
  std::vector<int32_t> expected;
  for (uint64_t m = 0; m < kM; ++m) {
    for (uint64_t n = 0; n < kN; ++n) {
      // The start lies below each product of two int8 values, so the first one replaces it. For
      // cell [0, 0] the products are 2, -6, -15 and 0, and 2 is kept.
      int32_t best = std::numeric_limits<int32_t>::min();
      for (uint64_t k = 0; k < kK; ++k) best = std::max(best, x[m * kK + k] * w[k * kN + n]);
      expected.push_back(best);
    }
  }
  const TensorLikeMap map = matmul_map(tensor(projection({{"m", kM}, {"k", kK}}), K::RawInt8, x),
                                       tensor(projection({{"k", kK}, {"n", kN}}), K::RawInt8, w), K::RawInt32);
  // One expectation serves both modes: Mul has to give the largest product, not the product of the
  // products.
  for (const ReduceKind mode : {ReduceKind::Max, ReduceKind::Mul}) {
    EXPECT_EQ(computed<int32_t>(contraction_of(matmul_tiles(kM, kK, kN, K::RawInt8), mode), map),
              fmt::format("{}", expected));
  }
}

TEST(TuContractionInt8, TheTailPaddingHoldsTheMinimumUnderMaxAndTheZeroOtherwise) {
  // k = 3 padded to 4 by one element behind; the filter's last k row is -1.
  std::vector<int8_t> w(kK * kN, 1);
  // This is the filter row that meets the padded element. With 1 here, a padding of -128 would
  // give the product -128, the maximum would stay 1, and Max could not be told from Mul.
  std::fill(w.end() - kN, w.end(), int8_t{-1});
  const TensorLikeMap map =
      matmul_map(tensor(projection({{"m", kM}, {"k", 3}}), K::RawInt8, std::vector<int8_t>(kM * 3, 1)),
                 tensor(projection({{"k", kK}, {"n", kN}}), K::RawInt8, w), K::RawInt32);
  // Max: (-128) x (-1) is the largest product; Mul pads with 0 and takes the largest, 1; Add
  // sums 1 + 1 + 1 + 0.
  for (const auto& [mode, expected] : {std::pair{ReduceKind::Max, 128}, {ReduceKind::Mul, 1}, {ReduceKind::Add, 3}}) {
    npu_ir::op::LowLevelTuContraction p = contraction_of(matmul_tiles(kM, kK, kN, K::RawInt8), mode);
    // The input's three k elements and the one behind them fill the tile axis of 4.
    p.tail_padding = {0, 1};
    // Input rows and filter columns are all alike, so a single number fills the twelve output
    // cells.
    EXPECT_EQ(computed<int32_t>(p, map), fmt::format("{}", std::vector<int32_t>(kM * kN, expected)));
  }
}

// Small integers: every product and sum is exact in bf16 products and f32 sums.
std::vector<float> small_values(std::size_t n, int first) {
  std::vector<float> values(n);
  // The step of 3 modulo 7 visits all seven values from -3 to 3 before it repeats: with first = 1
  // the sequence starts -2, 1, -3. The caller passes a non-negative first, since the remainder of
  // a negative number would leave that range.
  for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<float>((first + static_cast<int>(i) * 3) % 7 - 3);
  return values;
}

TEST(TuContractionFloat, Float32OperandsAreCastToTheTilingTypeAndContractedThroughTheTree) {
  const std::vector<float> x = small_values(kM * kK, 1);
  const std::vector<float> w = small_values(kK * kN, 2);
  std::vector<float> expected;
  for (uint64_t m = 0; m < kM; ++m) {
    for (uint64_t n = 0; n < kN; ++n) {
      // A plain loop may stand in for the tree here because the sums are exact: four products of
      // at most 9 in magnitude stay within 36, so the order of addition cannot change a bit.
      float sum = 0;
      for (uint64_t k = 0; k < kK; ++k) sum += x[m * kK + k] * w[k * kN + n];
      expected.push_back(sum);
    }
  }
  // The values -3 to 3 are exact in all three types, even with the two mantissa bits of f8e5m2, so
  // the cast loses nothing and one expectation fits each type.
  for (const K type : {K::Bfloat16, K::Float8e4m3, K::Float8e5m2}) {
    const TensorLikeMap map = matmul_map(tensor(projection({{"m", kM}, {"k", kK}}), K::Float32, x),
                                         tensor(projection({{"k", kK}, {"n", kN}}), K::Float32, w), K::Float32);
    EXPECT_EQ(computed<float>(contraction_of(matmul_tiles(kM, kK, kN, type)), map), fmt::format("{}", expected))
        << static_cast<int>(type);
  }
  // Float16 has no tree of its own.
  const TensorLikeMap map = matmul_map(tensor(projection({{"m", kM}, {"k", kK}}), K::Float32, x),
                                       tensor(projection({{"k", kK}, {"n", kN}}), K::Float32, w), K::Float32);
  EXPECT_EQ(computed<float>(contraction_of(matmul_tiles(kM, kK, kN, K::Float16)), map),
            "unsupported input types for LowLevelTuContraction (input: f16, filter: f16)");
}

TEST(TuContractionFloat, LanesFoldByTheFlushedSumOrTheMaximumFromTheLowestFloat) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    ReduceKind mode;
    float input;   // every input element
    float filter;  // every filter element
    // The expectation is a bit pattern because comparing floats would fail here: NaN differs from
    // itself, and -0.0 equals +0.0.
    uint32_t expected;
  };
  // Under Max the fold starts at the lowest finite float, 0xFF7FFFFF. Neither -inf nor NaN
  // compares greater than it, so a lane made up only of these returns the start value. In the
  // second case each product is -0.0, whose plain sum would keep the sign bit and read 0x80000000.
  const std::vector<Case> cases = {
      {"a NaN stays the canonical NaN", ReduceKind::Add, nan, 1.0F, 0x7FC00000},
      {"-0.0 products sum to +0.0", ReduceKind::Add, 0.0F, -1.0F, 0x00000000},
      {"all -inf under Max", ReduceKind::Max, -inf, 1.0F, 0xFF7FFFFF},
      {"all NaN under Max", ReduceKind::Max, nan, 1.0F, 0xFF7FFFFF},
      {"Mul as Max", ReduceKind::Mul, -inf, 1.0F, 0xFF7FFFFF},
  };
  for (const Case& c : cases) {
    const TensorLikeMap map = matmul_map(
        tensor(projection({{"m", kM}, {"k", kK}}), K::Float32, std::vector<float>(kM * kK, c.input)),
        tensor(projection({{"k", kK}, {"n", kN}}), K::Float32, std::vector<float>(kK * kN, c.filter)), K::Float32);
    const auto buffer =
        calculate_low_level_tu_contraction(contraction_of(matmul_tiles(kM, kK, kN, K::Bfloat16), c.mode), map);
    // The check has to stop the test, because the loop below dereferences the result.
    ASSERT_TRUE(buffer) << c.name << ": " << buffer.error().message();
    for (const float value : values_of<float>(*buffer)) EXPECT_EQ(bits(value), c.expected) << c.name;
  }
}

TEST(TuContractionFloat, BlockResultsFoldInGroupsOfTheAccumulationLevelsContractedAxes) {
  // One product per tree call; g (an allocation level) makes the groups, ko (outer_acc) is G = 2.
  npu_ir::TuContractionAxes tiles;
  // The axes are built by hand so that m and ki have size 1: just four products remain, they all
  // go to a single output value, and the order of addition is the only thing left to observe.
  tiles.dpe_element_type = K::Bfloat16;
  tiles.trf_element_type = K::Bfloat16;
  tiles.pe.axes = {tile("m", 1, "f")};
  tiles.slice.axes = {tile("g", 2, "c")};
  tiles.outer_acc.axes = {tile("ko", 2, "c")};
  tiles.lat.axes = {tile("ki", 1, "c")};
  // Products 2^24, 1, 1, 1: (2^24 + 1) + (1 + 1) is 2^24 + 2; summed one after the other, or in
  // groups of one, 2^24.
  const TensorLikeMap map = map_of(
      {tensor(projection({{"m", 1}, {"g", 2}, {"ko", 2}, {"ki", 1}}), K::Float32, std::vector<float>{0x1p24F, 1, 1, 1}),
       tensor(projection({{"g", 2}, {"ko", 2}, {"ki", 1}}), K::Float32, std::vector<float>(4, 1.0F)),
       TensorLike(projection({{"m", 1}}), K::Float32)});
  // Above 2^24 neighbouring f32 values are 2 apart, so 2^24 + 1 is a tie that rounds back to 2^24.
  // Adding the ones singly loses each of them; only the group 1 + 1 = 2 is large enough to count.
  // The data is row-major, so g = 0 holds 2^24 and 1, and g = 1 holds 1 and 1.
  EXPECT_EQ(computed<float>(contraction_of(tiles), map), "[16777218]");
}

TEST(TuContractionFloat, AnInputLaneOfThreeChunksAgainstTwoStopsAfterTwoTreeCalls) {
  using npu_ir_common::bf16;
  // Both lanes view these twelve codes. The values play no part in the outcome, only the two
  // lengths do.
  const std::vector<bf16> codes(12, bf16::from_bits(0x3F80));
  const std::vector<size_t> three{12};
  const std::vector<size_t> two{8};
  const std::vector<ptrdiff_t> unit{1};
  float lane = 0;
  // With chunks of 4 elements the lane of 12 gives three chunks and the lane of 8 gives two, the
  // counts named in the expected message.
  const auto contraction = npu_mac_tree::ChunkedTreeContraction<bf16>::sum(4, 1, 1);
  EXPECT_EQ(base::testing::panic_message(
                [&] { contraction({codes.data(), three, unit}, {codes.data(), two, unit}, std::span(&lane, 1)); }),
            "sequences walked in lock-step differ in length: 3 and 2");
}

TEST(TuContraction, AContractedAxisTheOutputRepeatsComesBackWithTheValuesRepeated) {
  // r (2) is contracted and repeated by the output; the filter is repeated along it.
  npu_ir::TuContractionAxes tiles = matmul_tiles(kM, kK, kN, K::RawInt8);
  // This replaces the slice axes of the plain matmul tiling. The input and the output both have r
  // while the filter lacks it, so the sum runs over r as well as k.
  tiles.slice.axes = {tile("r", 2, "fco")};
  std::vector<int8_t> x(kM * 2 * kK);
  // The remainder modulo 5 does not line up with rows of eight, so the three rows have different
  // sums: 13, 17 and 16. A result taken from the wrong row would show.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int8_t>(i % 5);
  const std::vector<int8_t> w(kK * kN, 1);
  TensorLikeMap map = map_of({tensor(projection({{"m", kM}, {"r", 2}, {"k", kK}}), K::RawInt8, x),
                              tensor(projection({{"k", kK}, {"n", kN}}), K::RawInt8, w),
                              TensorLike(projection({{"m", kM}, {"r", 2}, {"n", kN}}), K::RawInt32)});
  std::vector<int32_t> expected;
  for (uint64_t m = 0; m < kM; ++m) {
    int32_t sum = 0;
    for (uint64_t k = 0; k < 2 * kK; ++k) sum += x[m * 2 * kK + k];
    // The sum over r and k is written for both positions of r and the four of n, eight times in a
    // row. The n positions agree because the filter is all ones.
    expected.insert(expected.end(), 2 * kN, sum);
  }
  EXPECT_EQ(computed<int32_t>(contraction_of(tiles), map), fmt::format("{}", expected));
}

TEST(TuContraction, OperandsMustHoldTheirTileAxes) {
  const std::vector<int8_t> x(kM * kK, 1);
  const std::vector<int8_t> w(kK * kN, 1);
  // The same twelve bytes are offered under different shapes, so the outcomes below differ by the
  // shape alone.
  const auto with_input = [&](npu_ir_common::Shape shape) {
    return matmul_map(tensor(std::move(shape), K::RawInt8, x),
                      tensor(projection({{"k", kK}, {"n", kN}}), K::RawInt8, w), K::RawInt32);
  };
  const npu_ir::op::LowLevelTuContraction p = contraction_of(matmul_tiles(kM, kK, kN, K::RawInt8));
  // A unit axis no tile axis names leaves the input.
  EXPECT_EQ(computed<int32_t>(p, with_input(projection({{"m", kM}, {"u", 1}, {"k", kK}}))),
            fmt::format("{}", std::vector<int32_t>(kM * kN, kK)));
  // q has the size of k but another label, which is enough for a refusal: operand axes are matched
  // by label and not by size.
  EXPECT_EQ(computed<int32_t>(p, with_input(projection({{"m", kM}, {"q", kK}}))), "incompatible sequences");
  // Only the first 13 characters are compared, the fixed start of the message before the printed
  // shape.
  EXPECT_EQ(computed<int32_t>(p, with_input(dims({kM, kK}))).substr(0, 13), "tensor shape(");
  // An empty map stops at the first lookup, the one for index 0.
  EXPECT_EQ(computed<int32_t>(p, map_of({})), "no tensor exists for 0");
}

}  // namespace
}  // namespace npu_executor_common
