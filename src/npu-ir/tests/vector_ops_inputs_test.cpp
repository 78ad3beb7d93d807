// The inputs that vector-ops instructions read, and the mask of a branch's condition.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "npu-ir/vector_program/condition_mask.h"
#include "npu-ir/vector_program/inputs.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_ir {
namespace {

std::vector<VectorInstruction> parsed(std::string_view text) { return VectorOps::parse(text).value(); }

// Keeps the order and any repeats that infer_inputs returns, so comparing with a plain list checks
// sorting and uniqueness as well as membership.
std::vector<uint64_t> inferred(std::string_view text) {
  std::vector<uint64_t> inputs;
  for (const DefId def : infer_inputs(parsed(text))) inputs.push_back(def.value);
  return inputs;
}

TEST(VectorOpsInputs, AreReadBeforeDefinedAscendingAndOnce) {
  // A read counts as an input only if no earlier instruction defined it. In the third case the
  // reads come as %9, %2, %5 and the result is sorted to 2, 5, 9, while %1 is already defined when
  // it is read. In the fourth, %3 is read twice before its own later definition and is listed
  // once. The two sides of an if have separate scopes: %7 defined in the first side is still an
  // input of the second, and %8 read after the if is an input although a side defined it, whereas
  // the if's own result %9 is not.
  const std::vector<std::pair<std::string_view, std::vector<uint64_t>>> cases = {
      {"", {}},
      {"%1 = exp %0 %2 = %1 + %0", {0}},
      {"%1 = %9 + %2 %3 = %5 * %1", {2, 5, 9}},
      {"%1 = %3 + %3 %3 = exp %1", {3}},
      {"%1 = f2 %2 = i3 + %1", {}},
      {"%9 = if %4 != %6 {\n %1\n}\nelse {\n %2\n}", {1, 2, 4}},
      {"%9 = if %4 != i0 {\n %7 = exp %0\n %7\n}\nelse {\n %7\n}", {0, 4, 7}},
      {"%9 = if %4 != i0 {\n %7 = exp %0\n %8 = %7 to_i4\n %8\n}\nelse {\n %1\n} %2 = %8 + %9", {0, 1, 4, 8}},
      {"%2 = + t[N] %1 %3 = %2 f32_to_bf16(mock) %4 = %3 to_f8", {1}},
  };
  for (const auto& [text, inputs] : cases) EXPECT_EQ(inferred(text), inputs) << text;
}

TEST(VectorOpsInputs, BuildProgramsAndSelectBindings) {
  const std::vector<VectorInstruction> insts = parsed("%1 = %5 + %3");
  const VectorOps program = from_insts(insts);
  // The inputs are worked out from the instructions, so they come out ascending although the text
  // reads %5 first.
  EXPECT_EQ(program.inputs, (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(program.insts, insts);
  const std::vector<std::pair<DefId, char>> bindings = {{DefId{5}, 'a'}, {DefId{3}, 'b'}, {DefId{9}, 'c'}};
  // The stored inputs {9} have no say here: the choice follows what the instructions read, %5 and
  // %3, so 'c' is dropped. The result keeps the order of the bindings, 'a' before 'b', not the
  // ascending order of the inputs.
  EXPECT_EQ(select_inputs<char>(VectorOps{{9}, insts}, bindings), (std::vector<char>{'a', 'b'}));
}

// Both overloads keep the bit pattern and convert nothing; the argument's type picks the one used,
// so a float needs its F suffix and an integer must be an int32_t.
uint32_t word(float value) { return std::bit_cast<uint32_t>(value); }
uint32_t word(int32_t value) { return std::bit_cast<uint32_t>(value); }

// Views the words as a single axis with stride 1, so entry i of the result belongs to words[i].
std::vector<uint8_t> mask(const std::vector<uint32_t>& words, ComparisonOperator op, VectorOperand rhs) {
  const std::vector<size_t> lengths{words.size()};
  const std::vector<int64_t> strides{1};
  return condition_mask(WordView{words.data(), lengths, strides}, Condition{op, vector_operand::Tensor{}, rhs}).value();
}

TEST(ConditionMask, ComparesFloatsAndIntegersByTheConstant) {
  using C = ComparisonOperator;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const vector_operand::ConstFloat minus_two{-2.0F};
  const std::vector<uint32_t> floats{word(-2.0F), word(-1.0F), word(0.0F), word(2.0F),
                                     word(2.5F),  word(-3.0F), word(nan)};
  // For floats the Unsigned operators compare magnitudes: with the constant -2, the values -1, 0
  // and 2 pass because their size is at most 2, and -3 fails. NaN fails too.
  EXPECT_EQ(mask(floats, C::LessOrEqualUnsigned, minus_two), (std::vector<uint8_t>{1, 1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(mask(floats, C::GreaterOrEqual, minus_two), (std::vector<uint8_t>{1, 1, 1, 1, 1, 0, 0}));
  // NaN differs from everything, itself included, so all seven entries hold; the ordered
  // comparison below holds for none. The parentheses matter: braces would make a vector of the two
  // elements 7 and 1.
  EXPECT_EQ(mask(floats, C::NotEqual, vector_operand::ConstFloat{nan}), (std::vector<uint8_t>(7, 1)));
  EXPECT_EQ(mask(floats, C::GreaterOrEqualUnsigned, vector_operand::ConstFloat{nan}), (std::vector<uint8_t>(7, 0)));
  // Negative zero has a different bit pattern from 0.0 but must compare equal to it, which rules
  // out comparing the raw words.
  const std::vector<uint32_t> zero{word(-0.0F)};
  for (const auto& [op, holds] : {std::pair{C::LessOrEqual, 1}, {C::GreaterOrEqual, 1}, {C::NotEqual, 0}}) {
    EXPECT_EQ(mask(zero, op, vector_operand::ConstFloat{0.0F}), (std::vector<uint8_t>{uint8_t(holds)}));
  }
  // The integer 1 read as a float is the smallest subnormal.
  EXPECT_EQ(mask({1}, C::LessOrEqual, vector_operand::ConstFloat{1.0F}), (std::vector<uint8_t>{1}));
  EXPECT_EQ(mask({1}, C::GreaterOrEqual, vector_operand::ConstFloat{1.0F}), (std::vector<uint8_t>{0}));

  const int32_t min = std::numeric_limits<int32_t>::min();
  const std::vector<uint32_t> ints{word(min), word(-5), word(5), word(7)};
  // The integer results fit an absolute value that wraps, compared as signed: -5 counts as 5,
  // while the minimum has no positive counterpart and stays the smallest value. So all four words
  // are at least the minimum, only the minimum itself is at most it, and it also passes as at most
  // 5.
  EXPECT_EQ(mask(ints, C::GreaterOrEqualUnsigned, vector_operand::ConstInt{min}), (std::vector<uint8_t>(4, 1)));
  EXPECT_EQ(mask(ints, C::LessOrEqualUnsigned, vector_operand::ConstInt{min}), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(mask(ints, C::LessOrEqualUnsigned, vector_operand::ConstInt{5}), (std::vector<uint8_t>{1, 1, 1, 0}));
  EXPECT_EQ(mask(ints, C::GreaterOrEqualUnsigned, vector_operand::ConstInt{5}), (std::vector<uint8_t>{0, 1, 1, 1}));
  EXPECT_EQ(mask(ints, C::LessOrEqual, vector_operand::ConstInt{-5}), (std::vector<uint8_t>{1, 1, 0, 0}));
}

TEST(ConditionMask, WalksAnyLayoutInRowMajorOrder) {
  const Condition condition{ComparisonOperator::GreaterOrEqual, vector_operand::Tensor{}, vector_operand::ConstInt{3}};
  const std::vector<uint32_t> words{0, 1, 2, 3, 4, 5};
  // Strides count words, not bytes, and may be negative, in which case origin points at the
  // element visited first rather than at the lowest address.
  const auto walk = [&](const uint32_t* origin, std::vector<size_t> lengths, std::vector<int64_t> strides) {
    return condition_mask(WordView{origin, lengths, strides}, condition).value();
  };
  // Rows [0 1 2] and [3 4 5], then the transposed view: columns [0 3], [1 4], [2 5].
  EXPECT_EQ(walk(words.data(), {2, 3}, {3, 1}), (std::vector<uint8_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(walk(words.data(), {3, 2}, {1, 3}), (std::vector<uint8_t>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(walk(words.data() + 5, {2, 3}, {-3, -1}), (std::vector<uint8_t>{1, 1, 1, 0, 0, 0}));
  // With no axes there is exactly one element, the word 4 at the origin, so the mask has one
  // entry; an axis of length 0, as in the next check, gives an empty mask.
  EXPECT_EQ(walk(words.data() + 4, {}, {}), (std::vector<uint8_t>{1}));
  EXPECT_EQ(walk(words.data(), {2, 0}, {0, 1}), std::vector<uint8_t>{});

  const std::vector<size_t> lengths{2};
  const std::vector<int64_t> strides{1};
  const Condition on_tensor{ComparisonOperator::NotEqual, vector_operand::Tensor{}, vector_operand::Tensor{DefId{2}}};
  const auto refused = condition_mask(WordView{words.data(), lengths, strides}, on_tensor);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "condition (%0 != %2) compares with a tensor, not a constant");
  // The same tensor condition is accepted when there are no elements to compare, so the refusal
  // depends on the layout as well as on the condition.
  const std::vector<size_t> empty{0};
  EXPECT_EQ(condition_mask(WordView{words.data(), empty, strides}, on_tensor).value(), std::vector<uint8_t>{});
}

}  // namespace
}  // namespace npu_ir
