// The global adder tree: the combination rules of each path, the valid flags, and the
// placement of the combined values (padding, power-of-two promotion, broadcast).
#include "npu-executor-common/tu_stages/global_adder_tree.h"

#include <gtest/gtest.h>

#include <gmpxx.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernel_tensors.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/global_adder_tree.h"

namespace npu_executor_common {
namespace {

using npu_ir::GatContractionMode;
using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;
using testing::label_tag;

// Expected values are compared as bit patterns, because a float comparison treats -0 and +0 as
// equal and a NaN as unequal to itself.
uint32_t gat_bits(float value) { return std::bit_cast<uint32_t>(value); }
// The conversion is modulo 2^32, so -1 becomes 0xFFFFFFFF and the bits of a negative word are
// kept.
uint32_t gat_word(int32_t value) { return static_cast<uint32_t>(value); }

// The words of `contraction` slice positions of one value each, all valid unless flags are given.
uint32_t gat_combined(GatContractionMode mode, bool is_float, std::vector<uint32_t> words,
                      std::vector<uint8_t> valid = {}) {
  // An empty list stands for all valid. To mark every position invalid, a test has to pass the
  // zeros explicitly.
  if (valid.empty()) valid.assign(words.size(), 1);
  const std::vector<uint32_t> result =
      combine_slice_groups(mode, is_float, words, valid, 1, words.size(), words.size());
  // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void. The
  // next line therefore has to handle an empty result itself.
  EXPECT_EQ(result.size(), 1U);
  return result.empty() ? 0 : result[0];
}

// Each row gives the input words and the exact bits of the result. The zero cases come in both
// orders, so a rule that just keeps the first or the last of two equal values fails one of them.
TEST(GlobalAdderTreeStage, CombinationRules) {
  using M = GatContractionMode;
  const float zero = 0.0F;
  const float negative_zero = -0.0F;
  struct Case {
    const char* name;
    M mode;
    bool is_float;
    std::vector<uint32_t> words;
    uint32_t expected;
  };
  // Two subnormals give 0, where gradual underflow would give 0x00000003. The NaN 0xFFC00001 comes
  // out as 0x7FC00000, losing its sign and payload. For integers, 2147483647 + 1 wraps to
  // 0x80000000 under GatAdd and stays at 0x7FFFFFFF under GatAddSat.
  const std::vector<Case> cases = {
      {"a subnormal plus one", M::GatAdd, true, {0x00000001, gat_bits(1.0F)}, gat_bits(1.0F)},
      {"two subnormals", M::GatAdd, true, {0x00000001, 0x00000002}, 0},
      {"max of -0 and +0", M::GatMax, true, {gat_bits(negative_zero), gat_bits(zero)}, gat_bits(zero)},
      {"max of +0 and -0", M::GatMax, true, {gat_bits(zero), gat_bits(negative_zero)}, gat_bits(zero)},
      {"min of -0 and +0", M::GatMin, true, {gat_bits(negative_zero), gat_bits(zero)}, gat_bits(negative_zero)},
      {"min of +0 and -0", M::GatMin, true, {gat_bits(zero), gat_bits(negative_zero)}, gat_bits(negative_zero)},
      {"max with a NaN", M::GatMax, true, {gat_bits(1.0F), 0xFFC00001, gat_bits(3.0F)}, 0x7FC00000},
      {"product", M::GatMul, true, {gat_bits(1.5F), gat_bits(-2.0F)}, gat_bits(-3.0F)},
      {"wrapping sum", M::GatAdd, false, {gat_word(2147483647), 1}, 0x80000000},
      {"saturating sum", M::GatAddSat, false, {gat_word(2147483647), 1}, 0x7FFFFFFF},
      {"saturating sum below", M::GatAddSat, false, {0x80000000, gat_word(-1)}, 0x80000000},
      {"integer max", M::GatMax, false, {gat_word(-5), gat_word(3), gat_word(-7)}, 3},
      {"integer min", M::GatMin, false, {gat_word(-5), gat_word(3), gat_word(-7)}, gat_word(-7)},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(gat_combined(each.mode, each.is_float, each.words), each.expected) << each.name;
  }
  // A single position is its incoming bits, even a NaN payload.
  EXPECT_EQ(gat_combined(M::GatAdd, true, {0xFFC12345}), 0xFFC12345U);
}

// The inputs are chosen so that different subsets give different sums: flags {0, 1, 0, 1} leave 7
// + 13 = 20, while all four values would give 36.
TEST(GlobalAdderTreeStage, ValidFlagsPickTheValidValues) {
  using M = GatContractionMode;
  // Only the middle value is valid: it is the result, the others are dropped.
  EXPECT_EQ(gat_combined(M::GatAdd, false, {5, 7, 11}, {0, 1, 0}), 7U);
  // Invalid values before the first valid one are dropped, after it they are kept out.
  EXPECT_EQ(gat_combined(M::GatAdd, false, {5, 7, 11, 13}, {0, 1, 0, 1}), 20U);
  // No valid value at all: every value is combined.
  EXPECT_EQ(gat_combined(M::GatAdd, false, {5, 7, 11}, {0, 0, 0}), 23U);
}

// The reference is computed with GMP integers, which cannot overflow, so it does not share the
// 32-bit arithmetic it checks.
TEST(GlobalAdderTreeStage, SaturatingSumsMatchExactArithmetic) {
  // The fixed seed repeats the same draws on every run, so a round number printed by a failure can
  // be reproduced.
  std::mt19937 random(94);
  std::uniform_int_distribution<int32_t> values(std::numeric_limits<int32_t>::min(),
                                                std::numeric_limits<int32_t>::max());
  const mpz_class lowest(std::numeric_limits<int32_t>::min());
  const mpz_class highest(std::numeric_limits<int32_t>::max());
  for (int round = 0; round < 200; ++round) {
    // Lengths go from 1 to 7. The single word of round 0 covers an accumulator that is started but
    // never added to.
    std::vector<uint32_t> words(1 + round % 7);
    mpz_class saturated = 0;
    mpz_class wrapped = 0;
    for (size_t j = 0; j < words.size(); ++j) {
      // Every third round uses the full 32-bit range, where sums often saturate. The other rounds
      // shift down to -2048..2047, so seven values stay within -14336..14329 and must come out as
      // the plain sum.
      const int32_t value = values(random) >> (round % 3 == 0 ? 0 : 20);
      words[j] = gat_word(value);
      // Saturation at every step; the first value starts the accumulator.
      saturated = j == 0 ? mpz_class(value) : mpz_class(saturated + value);
      // Clamping after each addition differs from clamping once at the end: 2147483647 + 1 - 1
      // gives 2147483646 here, but 2147483647 if only the final sum is clamped.
      if (saturated > highest) saturated = highest;
      if (saturated < lowest) saturated = lowest;
      // The wrapped sum can stay exact until the end, since reducing modulo 2^32 once gives the
      // same result as reducing at each step.
      wrapped += value;
    }
    mpz_class modulo = wrapped % (mpz_class(1) << 32);
    // The remainder takes the sign of the dividend, so a sum of -1 leaves -1 and needs 2^32 added
    // to become 4294967295, the word 0xFFFFFFFF.
    if (modulo < 0) modulo += mpz_class(1) << 32;
    ASSERT_EQ(gat_combined(GatContractionMode::GatAddSat, false, words),
              static_cast<uint32_t>(static_cast<int32_t>(saturated.get_si())))
        << "round " << round;
    ASSERT_EQ(gat_combined(GatContractionMode::GatAdd, false, words), static_cast<uint32_t>(modulo.get_ui()))
        << "round " << round;
  }
}

// Partitioning [p=2] contracted, in-slice [h=5, x=3], tail [w=1].
npu_ir::GlobalAdderTree two_slices(ElementKind type, GatContractionMode mode) {
  // The sizes multiply to 2 * 5 * 3 * 1 = 30 values. With p outermost, its first position holds
  // values 0 to 14 and its second holds 15 to 29.
  const BufferShape shape{{},
                          {},
                          TaggedShape{{{label_tag("p"), 2}}},
                          TaggedShape{{{label_tag("h"), 5}, {label_tag("x"), 3}}},
                          TaggedShape{{{label_tag("w"), 1}}},
                          1};
  npu_ir::GlobalAdderTree tree;
  tree.input_shape = npu_ir_common::BufferStridedShape::from_buffer_shape(shape).value();
  tree.element_type = type;
  tree.contraction_mode = mode;
  // One contracted axis takes up p, the only partitioning axis. Promotion and padding are left at
  // their defaults for the tests to set.
  tree.num_contraction_axes = 1;
  return tree;
}

// Success also becomes text, so a call that unexpectedly works shows up as a string mismatch
// instead of reading an error that is not there.
std::string tree_failure(const base::Result<npu_ir_common::TensorLike, base::Report>& result) {
  return result ? std::string("a tensor") : result.error().message();
}

TEST(GlobalAdderTreeStage, RefusedPaths) {
  // The contents do not matter, since each call below is refused for its mode, element type or
  // axis count. That is why one stream of 32-bit words can serve all of them.
  const IrBuffer stream = IrBuffer::from_vec(std::vector<uint32_t>(30));
  EXPECT_EQ(
      tree_failure(calculate_global_adder_tree(two_slices(ElementKind::RawInt8, GatContractionMode::GatAdd), stream)),
      "unsupported contraction GatAdd for element type raw_i8");
  EXPECT_EQ(
      tree_failure(calculate_global_adder_tree(two_slices(ElementKind::RawInt32, GatContractionMode::GatMul), stream)),
      "unsupported contraction GatMul for element type raw_i32");
  EXPECT_EQ(tree_failure(
                calculate_global_adder_tree(two_slices(ElementKind::Float32, GatContractionMode::GatAddSat), stream)),
            "unsupported contraction GatAddSat for element type f32");
  // Two contracted axes of a partitioning of one: refused before the result is placed, whose
  // count of surviving outer axes would run below zero.
  npu_ir::GlobalAdderTree past_the_partitioning = two_slices(ElementKind::Float32, GatContractionMode::GatAdd);
  past_the_partitioning.num_contraction_axes = 2;
  EXPECT_EQ(tree_failure(calculate_global_adder_tree(past_the_partitioning, stream)),
            "num_contraction_axes (2) exceeds the partitioning axes of the global adder tree's input (1)");
}

TEST(GlobalAdderTreeStage, PaddedPromotedAxisHoldsTheFill) {
  npu_ir::GlobalAdderTree tree = two_slices(ElementKind::Float32, GatContractionMode::GatAdd);
  // The index counts in-slice axes: 0 is h in [h, x].
  tree.promoted_axes = {0};
  tree.output_padding = {{label_tag("h"), 1, 2}};
  std::vector<float> values(30);
  // Each value equals its own position, so an expected sum can be traced back to the two places it
  // came from.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const auto result = calculate_global_adder_tree(tree, IrBuffer::from_vec(std::move(values)));
  ASSERT_TRUE(result) << result.error().message();
  // h (5, padded by 1 and 2 to 8, already a power of two) moved into the partitioning part.
  const BufferShape& shape = *result->shape.as_buffer_shape().value();
  // p has been contracted away, which leaves the promoted h as the only partitioning axis. ASSERT
  // stops the test before inner[0] is read from an empty list.
  ASSERT_EQ(shape.partitioning_shape.inner.size(), 1U);
  EXPECT_EQ(shape.partitioning_shape.inner[0].size, 8U);
  const auto out = result->buffer.as_typed_slice<float>();
  // 8 padded rows of 3 values each.
  ASSERT_EQ(out.size(), 24U);
  // The fill is the most negative finite float, not zero and not the smallest positive value that
  // min() would give.
  const float fill = std::numeric_limits<float>::lowest();
  // Row 0 is padding, rows 1 to 5 (values 3 to 17) hold data, and rows 6 and 7 (values 18 to 23)
  // are padding. For x = 1 the first data row gives 1 + 16 = 17.
  for (size_t x = 0; x < 3; ++x) {
    EXPECT_EQ(out[x], fill) << "the row in front";
    EXPECT_EQ(out[3 + x], static_cast<float>(x) + static_cast<float>(15 + x)) << "the first data row";
    EXPECT_EQ(out[18 + x], fill) << "the rows behind";
    EXPECT_EQ(out[21 + x], fill) << "the rows behind";
  }
  // A padding axis that the in-slice part lacks is reported as an error naming the axis and the
  // shape. The stream is built anew because the first one was moved away.
  tree.output_padding = {{label_tag("z"), 1, 2}};
  EXPECT_EQ(tree_failure(calculate_global_adder_tree(tree, IrBuffer::from_vec(std::vector<float>(30)))),
            "cannot find padding target axis z in input in-slice ([h=5, x=3])");
}

TEST(GlobalAdderTreeStage, ContractedPositionsReceiveTheResult) {
  // No promotion and no padding: both contracted positions get the sums again.
  const npu_ir::GlobalAdderTree tree = two_slices(ElementKind::RawInt32, GatContractionMode::GatAdd);
  std::vector<int32_t> values(30);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i);
  const auto result = calculate_global_adder_tree(tree, IrBuffer::from_vec(std::move(values)));
  ASSERT_TRUE(result) << result.error().message();
  const auto out = result->buffer.as_typed_slice<int32_t>();
  // The output has as many values as the input, because the contracted axis keeps its two
  // positions.
  ASSERT_EQ(out.size(), 30U);
  for (size_t k = 0; k < 15; ++k) {
    // Position k adds k and k + 15. The last one, k = 14, gives 14 + 29 = 43, and the second half
    // must repeat the first.
    EXPECT_EQ(out[k], static_cast<int32_t>(2 * k + 15));
    EXPECT_EQ(out[15 + k], out[k]);
  }
}

}  // namespace
}  // namespace npu_executor_common
