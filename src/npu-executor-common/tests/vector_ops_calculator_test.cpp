// Vector-ops programs on the host: constants and broadcasting, the unary and conversion kinds,
// reductions with the ALU's start words, branches by lane masks, the alignment of operands by
// axis tags and the program entry's definitions.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "kernel_tensors.h"
#include "npu-alu/float_functions.h"
#include "npu-executor-common/tensor_kernel/vector_ops/align_operand.h"
#include "npu-executor-common/tensor_kernel/vector_ops/calculator.h"
#include "npu-executor-common/tensor_kernel/vector_ops/elementwise_writers.h"
#include "npu-executor-common/tensor_kernel/vector_ops/program_calculate.h"
#include "npu-executor-common/tensor_kernel/vector_ops/reduce_words.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "tensor_kernel_records.h"
#include "vector_ops_outcome.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::ElementKind;
using npu_ir_common::Shape;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorLike;
using vector_ops_common::LocalReduceOp;

// Puts every axis into the inner part of the shape, in the order given. The last axis varies
// fastest in the data the tests pair with it, so {{"r", 2}, {"c", 3}} over 1..6 has the rows 1 2 3
// and 4 5 6.
Shape tagged(std::vector<std::pair<const char*, uint64_t>> axes) {
  TaggedShape shape;
  for (const auto& [tag, size] : axes) shape.inner.push_back(tagged_axis(tag, size));
  return shape;
}

// The number of values is not checked against the shape here. A later test relies on that to build
// a tensor of four elements over a buffer of two.
TensorLike floats(Shape shape, std::vector<float> values) {
  return tensor(std::move(shape), ElementKind::Float32, std::move(values));
}
// The kind only labels the words; nothing is converted. Under Float32 the value 5 is the bit
// pattern 0x00000005, not 5.0.
TensorLike words(Shape shape, ElementKind kind, std::vector<uint32_t> values) {
  return tensor(std::move(shape), kind, std::move(values));
}

using Outcome = ProgramOutcome;

// The program's text over inputs %0, %1, ... in order.
Outcome run(std::string_view text, const std::vector<TensorLike>& inputs) { return run_program(text, inputs); }

// Turns expected floats into their bit patterns, so that comparisons tell -0.0 from 0.0, which
// float equality would not.
std::vector<uint32_t> float_words(std::vector<float> values) {
  std::vector<uint32_t> out;
  for (const float v : values) out.push_back(bits(v));
  return out;
}

TEST(VectorOpsCalculator, ConstantsOnEitherSide) {
  const Shape x1 = tagged({{"x", 1}});
  // 0x3F800000 is the bit pattern of 1.0. The float constant makes the addition read the RawInt32
  // words as floats without converting them, so 1.0 + 1.0 gives 2.0 and the result is labelled
  // Float32.
  Outcome relabelled = run("%1 = %0 + f1", {words(x1, ElementKind::RawInt32, {0x3F800000})});
  EXPECT_EQ(relabelled.words, float_words({2.0F}));
  EXPECT_EQ(relabelled.kind, ElementKind::Float32);
  // Subtraction shows which side the constant is on: 1 - 5 is -4, while 5 - 1 on the next line is
  // 4.
  EXPECT_EQ(run("%1 = f1 - %0", {floats(x1, {5})}).words, float_words({-4.0F}));
  EXPECT_EQ(run("%1 = %0 - f1", {floats(x1, {5})}).words, float_words({4.0F}));
  // The reverse relabelling: the word 5 is labelled Float32 but subtracted as an integer, and 1 -
  // 5 = -4 is 0xFFFFFFFC in two's complement.
  const Outcome integer = run("%1 = i1 -_fxp %0", {words(x1, ElementKind::Float32, {5})});
  EXPECT_EQ(integer.words, std::vector<uint32_t>{0xFFFFFFFC});
  EXPECT_EQ(integer.kind, ElementKind::RawInt32);
  EXPECT_EQ(run("%1 = %0 min_i f1", {floats(x1, {5})}).error, "min_i not supported for f32");

  // Neither operand names a value, so the empty map is never the reason for the failure. The
  // message prints both constants in their own forms.
  npu_ir::vector_expr::Binary both{vector_ops_common::AluBinaryOp::AddF, npu_ir::vector_operand::ConstInt{1},
                                   npu_ir::vector_operand::ConstFloat{2.5F}};
  EXPECT_EQ(calculate_expression(both, ValueMap{}).error().message(),
            "unexpected AddF operands - ConstInt(1) ConstFloat { inner: 2.5 }");
}

TEST(VectorOpsCalculator, IdentityUnaryAndConversions) {
  // A lone constant needs no input and gives a result without axes that still holds one word; -1
  // has all 32 bits set.
  const Outcome all_ones = run("%1 = i-1", {});
  EXPECT_EQ(all_ones.words, std::vector<uint32_t>{0xFFFFFFFF});
  EXPECT_EQ(all_ones.kind, ElementKind::RawInt32);
  EXPECT_TRUE(all_ones.sizes.empty());
  const Shape x2 = tagged({{"x", 2}});
  // The mock conversion hands its input words back bit for bit. Both are ones that real work on
  // floats could alter: a NaN with a payload bit set and the smallest subnormal.
  const Outcome kept = run("%1 = %0 f32_to_bf16(mock)", {words(x2, ElementKind::Float32, {0x7FC00001, 0x00000001})});
  EXPECT_EQ(kept.words, (std::vector<uint32_t>{0x7FC00001, 0x00000001}));

  // The unary and conversion kinds insist on the label of their input, unlike the binary
  // operations above, which reinterpret the words. All-zero words would be valid in either type,
  // so the label alone causes the error.
  EXPECT_EQ(run("%1 = exp %0", {words(x2, ElementKind::RawInt32, {0, 0})}).error,
            "Invalid type reference of `f32` to tensor of type `RawInt32`");
  EXPECT_EQ(run("%1 = %0 to_f1", {floats(x2, {0, 0})}).error,
            "Invalid type reference of `i32` to tensor of type `Float32`");
  // The number after to_f is the integer width. The input has the right type here, so the error is
  // about the width alone.
  EXPECT_EQ(run("%1 = %0 to_f32", {words(x2, ElementKind::RawInt32, {0, 0})}).error,
            "integer width 32 is not below 32");
  // An integer width of 1 leaves 30 fraction bits below the sign bit, so a word stands for its
  // signed value over 2^30: 0x40000000 is 1.0 and 0xC0000000 is -1.0.
  EXPECT_EQ(run("%1 = %0 to_f1", {words(x2, ElementKind::RawInt32, {0x40000000, 0xC0000000})}).words,
            float_words({1.0F, -1.0F}));
  // The same scale in the other direction: 0.5 times 2^30 is 2^29, or 0x20000000.
  EXPECT_EQ(run("%1 = %0 to_i1", {floats(x2, {0.5F, -1.0F})}).words,
            (std::vector<uint32_t>{0x20000000, 0xC0000000}));
  // Negating zero must set its sign bit. Computing 0 - x would give +0.0, and the comparison of
  // words would catch it.
  EXPECT_EQ(run("%1 = neg_f %0", {floats(x2, {1.0F, 0.0F})}).words, float_words({-1.0F, -0.0F}));
}

TEST(VectorOpsCalculator, TensorsBroadcastByTag) {
  std::vector<float> wide(32);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>(i);
  const Outcome sum = run("%2 = %0 + %1", {floats(tagged({{"n", 4}, {"c", 1}}), {100, 200, 300, 400}),
                                           floats(tagged({{"n", 4}, {"c", 8}}), wide)});
  ASSERT_EQ(sum.error, "");
  EXPECT_EQ(sum.sizes, (std::vector<uint64_t>{4, 8}));
  // Axis c has length 1 on the left, so one value serves a whole row of eight. For i = 10 the row
  // is 1 and the sum is 200 + 10 = 210.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(std::bit_cast<float>(sum.words[i]), static_cast<float>(100 * (1 + i / 8) + i)) << i;

  // The rhs's axes in the other order are matched by tag; MinI is RawInt32 whatever the labels.
  const Outcome swapped = run("%2 = %0 min_i %1", {floats(tagged({{"a", 2}, {"b", 3}}), {0, 1, 2, 3, 4, 5}),
                                                   words(tagged({{"b", 3}, {"a", 2}}), ElementKind::Float32,
                                                         {bits(5), bits(0), bits(5), bits(0), bits(5), bits(0)})});
  // Both inputs are labelled Float32, yet the result is RawInt32: the operation sets the type
  // here.
  EXPECT_EQ(swapped.kind, ElementKind::RawInt32);
  // By tag, the right side is 5 5 5 for a = 0 and 0 0 0 for a = 1, so the minima against 0 1 2 and
  // 3 4 5 are 0 1 2 and 0 0 0. Comparing the bits as integers keeps the order of non-negative
  // floats.
  EXPECT_EQ(swapped.words, float_words({0, 1, 2, 0, 0, 0}));
  const Outcome bit_and = run("%2 = %0 &_f %1", {floats(tagged({{"a", 1}}), {1}), floats(tagged({{"a", 1}}), {3})});
  EXPECT_EQ(bit_and.kind, ElementKind::Float32);
  // The operation works on bit patterns: 0x3F800000 and 0x40400000 share no set bit, so the word
  // is 0.
  EXPECT_EQ(bit_and.words, std::vector<uint32_t>{bits(1) & bits(3)});
}

TEST(VectorOpsReduce, FoldsInOrderFromTheFirstElement) {
  const Outcome rows = run("%1 = + p[1] %0", {floats(tagged({{"r", 2}, {"c", 3}}), {1, 2, 3, 4, 5, 6})});
  // In a program the reduced axis stays in the shape with length 1. Here it is chosen by position,
  // p[1]; the next run picks the same axis by its tag, t[c].
  EXPECT_EQ(rows.sizes, (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(rows.words, float_words({6, 15}));
  EXPECT_EQ(run("%1 = + t[c] %0", {floats(tagged({{"r", 2}, {"c", 3}}), {1, 2, 3, 4, 5, 6})}).words,
            float_words({6, 15}));

  const Shape x3 = tagged({{"x", 3}});
  // Float addition depends on the order. Near 1e8 neighbouring floats are 8 apart, so 1e8 + 1
  // rounds back to 1e8 and the sum ends at 0. With the two large values first they cancel, and the
  // 1 survives.
  EXPECT_EQ(run("%1 = + p[0] %0", {floats(x3, {1e8F, 1, -1e8F})}).words, float_words({0.0F}));
  EXPECT_EQ(run("%1 = + p[0] %0", {floats(x3, {1e8F, -1e8F, 1})}).words, float_words({1.0F}));
  // The fold starts from the first element and not from a zero: 0.0 + -0.0 would be +0.0 and lose
  // the sign.
  EXPECT_EQ(run("%1 = + p[0] %0", {floats(tagged({{"x", 1}}), {-0.0F})}).words, float_words({-0.0F}));
  // The largest signed word plus 1 stays where it is instead of wrapping to 0x80000000.
  EXPECT_EQ(run("%1 = +_fxp_sat p[0] %0", {words(tagged({{"x", 2}}), ElementKind::RawInt32, {0x7FFFFFFF, 1})}).words,
            std::vector<uint32_t>{0x7FFFFFFF});

  // With no first element to start from, the result is a start word that depends on the operation.
  // For the float max and min it is the lowest and the highest finite value, not an infinity; for
  // the integer ones it is the end of the signed range.
  const struct {
    const char* text;
    uint32_t start;
  } empty_axis[] = {{"%1 = max_f p[1] %0", 0xFF7FFFFF}, {"%1 = max_i p[1] %0", 0x80000000},
                    {"%1 = min_i p[1] %0", 0x7FFFFFFF}, {"%1 = min_f p[1] %0", 0x7F7FFFFF},
                    {"%1 = + p[1] %0", 0}};
  for (const auto& c : empty_axis) {
    // The shape [2, 0] holds no words but still has two rows, and each yields the start word. The
    // RawInt32 label is accepted by the float reductions too.
    const Outcome o = run(c.text, {words(tagged({{"r", 2}, {"e", 0}}), ElementKind::RawInt32, {})});
    EXPECT_EQ(o.words, (std::vector<uint32_t>{c.start, c.start})) << c.text;
  }
}

TEST(VectorOpsReduce, RefusesOtherTypesAndAxesTheShapeLacks) {
  const Shape x2 = tagged({{"x", 2}});
  EXPECT_EQ(run("%1 = + p[0] %0", {tensor(x2, ElementKind::Bfloat16, std::vector<uint16_t>{0, 0})}).error,
            "only f32 or i32 inputs are supported (current: bf16)");
  EXPECT_EQ(run("%1 = + t[y] %0", {floats(x2, {1, 2})}).error, "undefined axis to reduce");
  EXPECT_EQ(run("%1 = + p[1] %0", {floats(x2, {1, 2})}).error, "undefined axis to reduce");
  // An operand whose buffer is shorter than its shape fails on its view before a label the
  // shape lacks is found missing; a position past the rank is refused before either.
  const TensorLike short_buffer = floats(tagged({{"x", 4}}), {1, 2});
  for (const char* text : {"%1 = + t[y] %0", "%1 = + t[x] %0"}) {
    // Four f32 elements need 16 bytes and the buffer has 8. The tag y, which the shape lacks, and
    // the tag x, which it has, give the same message, which pins the order of the checks.
    EXPECT_EQ(run(text, {short_buffer}).error,
              "shape range(16) exceeds the buffer(8):\nShapeWithStride { shape: [4], stride: [1] }")
        << text;
  }
  EXPECT_EQ(run("%1 = + p[1] %0", {short_buffer}).error, "undefined axis to reduce");
}

TEST(VectorOpsReduce, ReducesWordsOverMergedRunsOfAxes) {
  std::vector<uint32_t> counting(120);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint32_t>(i);
  const base::NdArray<uint32_t> input = array<uint32_t>({2, 3, 4, 5}, counting);
  // The axes are listed in descending order, and the result must not depend on that. Unlike a
  // program's reduction, this function drops the reduced axes: [2, 3, 4, 5] becomes [2, 5].
  const std::vector<size_t> axes = {2, 1};
  const base::NdArray<uint32_t> reduced =
      reduce_words_along_axes(input.view(), axes, LocalReduceOp::LocalReduceAddFxpSat);
  EXPECT_EQ(std::vector<size_t>(reduced.shape().begin(), reduced.shape().end()), (std::vector<size_t>{2, 5}));
  // Element (i, k) sums the twelve elements (i, j, l, k): 60 i + 20 j + 5 l + k each.
  uint32_t first = 0;
  // For i = 0 and k = 0 the twelve terms add up to 240 from j and 90 from l, 330 in all.
  for (size_t j = 0; j < 3; ++j) {
    for (size_t l = 0; l < 4; ++l) first += static_cast<uint32_t>(j * 20 + l * 5);
  }
  EXPECT_EQ(elements_of(reduced)[0], first);
  // Element 9 of the [2, 5] result is i = 1, k = 4. Each of its twelve terms is 60 + 4 larger, so
  // it is 330 + 768 = 1098, far from saturation.
  EXPECT_EQ(elements_of(reduced)[9], first + 12 * (60 + 4));
}

// Each row folded alone, one word after the other: the first as it is, then AddF's flushes.
std::vector<uint32_t> rows_folded_in_order(const std::vector<uint32_t>& words, size_t rows, size_t length) {
  using npu_alu::flush_f32;
  // Rows of length 0 keep this 0, the start word of an empty AddF sum.
  std::vector<uint32_t> sums(rows, 0);
  for (size_t r = 0; r < rows && length > 0; ++r) {
    // The first word is copied without a flush, so a row of length 1 returns its word unchanged,
    // even a subnormal or a NaN with a payload.
    uint32_t sum = words[r * length];
    for (size_t c = 1; c < length; ++c) {
      // Both operands and the sum are flushed at every step. Flushing just the final sum could
      // give other bits, since a tiny intermediate sum would still count in the next addition.
      sum = bits(flush_f32(flush_f32(std::bit_cast<float>(sum)) + flush_f32(std::bit_cast<float>(words[r * length + c]))));
    }
    sums[r] = sum;
  }
  return sums;
}

// Words that keep every step of the fold at work: NaNs of any payload and sign, infinities of
// both signs (whose sum is a NaN), subnormals, zeros of both signs, and whole rows of values
// near the smallest normal, whose sums fall below it.
std::vector<uint32_t> testing_words(size_t rows, size_t length, uint32_t seed) {
  const uint32_t special[] = {0x7FC00000, 0xFFC00001, 0x7F800001, 0x7F800000, 0xFF800000, 0x00000001,
                              0x807FFFFF, 0x00400000, 0x00000000, 0x80000000, 0x7F7FFFFF, 0xFF7FFFFF};
  // The expected sums are computed from these same words, so the tests do not depend on which
  // numbers the generator draws.
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> ordinary(-1000.0F, 1000.0F);
  // These are bit patterns, not numbers: 0x00800000 is the smallest normal f32 and 0x00A00000 is
  // 1.25 times it. Two such values of opposite sign add up to at most a quarter of the smallest
  // normal.
  std::uniform_int_distribution<uint32_t> near_smallest_normal(0x00800000, 0x00A00000);
  std::vector<uint32_t> words(rows * length);
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t pick = generator() % 64;
    // The quotient is the row number, so rows 0, 3, 6 and so on hold values near the smallest
    // normal, with the lowest bit of pick choosing the sign. In the other rows 12 of the 64 picks
    // take a special word.
    if ((i / std::max<size_t>(length, 1)) % 3 == 0) {
      words[i] = near_smallest_normal(generator) | (pick % 2 == 0 ? 0x80000000U : 0);
    } else if (pick < std::size(special)) {
      words[i] = special[pick];
    } else {
      words[i] = bits(ordinary(generator));
    }
  }
  return words;
}

TEST(VectorOpsReduce, RowSumsGiveTheBitsOfEachRowFoldedInOrder) {
  // The sizes include rows of no elements and of one, and many counts just off a power of two, so
  // that remainders left by grouping rows or columns are compared as well.
  const struct {
    size_t rows, length;
  } shapes[] = {{1, 0}, {3, 1}, {5, 2}, {31, 7}, {33, 9}, {37, 17}, {64, 513}, {70, 1100}, {2, 1030}};
  for (const auto& shape : shapes) {
    const std::vector<uint32_t> words = testing_words(shape.rows, shape.length, static_cast<uint32_t>(shape.length));
    const std::string name = fmt::format("[{}, {}]", shape.rows, shape.length);
    const std::vector<uint32_t> expected = rows_folded_in_order(words, shape.rows, shape.length);
    const base::NdArray<uint32_t> input = array<uint32_t>({shape.rows, shape.length}, words);
    const std::vector<size_t> last = {1};
    // The bits must be the same with one thread and with eight. A row split into partial sums
    // would round differently, because float addition is not associative.
    for (const int threads : {1, 8}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        EXPECT_EQ(elements_of(reduce_words_along_axes(input.view(), last, LocalReduceOp::LocalReduceAddF)), expected)
            << name << " on " << threads << " threads";
      });
    }
    // The same words as the transposed view of a column-major copy, and as one row.
    std::vector<uint32_t> column_major(words.size());
    // The copy has the shape [length, rows]. Permuting its axes gives back [rows, length], but now
    // neighbours along the reduced axis lie a whole stride of rows apart in memory.
    for (size_t r = 0; r < shape.rows; ++r) {
      for (size_t c = 0; c < shape.length; ++c) column_major[c * shape.rows + r] = words[r * shape.length + c];
    }
    const base::NdArray<uint32_t> columns = array<uint32_t>({shape.length, shape.rows}, column_major);
    EXPECT_EQ(elements_of(reduce_words_along_axes(columns.view().permute({1, 0}).value(), last,
                                                  LocalReduceOp::LocalReduceAddF)),
              expected)
        << name;
    const std::vector<size_t> both = {0, 1};
    // Reducing both axes is one fold over all the words in order. Only the very first word is
    // taken as it is; the first words of later rows are flushed and added like the rest.
    EXPECT_EQ(elements_of(reduce_words_along_axes(input.view(), both, LocalReduceOp::LocalReduceAddF)),
              rows_folded_in_order(words, 1, words.size()))
        << name;
  }
}

TEST(VectorOpsBranch, TakesEachLaneFromItsArm) {
  const Shape x4 = tagged({{"x", 4}});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TensorLike x = floats(x4, {-1, nan, 0, 2});
  const TensorLike tens = floats(x4, {10, 20, 30, 40});
  const char* program = "%2 = if %0 <= f0 {\n%1\n}\nelse {\n%3 = %1 + f1\n%3\n}";
  // A comparison with NaN is false, so lane 1 takes the else arm and gives 20 + 1 = 21. Lane 2
  // holds 0 <= 0, which is true, and keeps 30; lane 3 gives 41.
  EXPECT_EQ(run(program, {x, tens}).words, float_words({10, 21, 30, 41}));
  // With != the NaN lane counts as true, and 5 is in no lane, so every lane comes from the first
  // arm.
  EXPECT_EQ(run("%2 = if %0 != f5 {\n%1\n}\nelse {\nf0\n}", {x, tens}).words, float_words({10, 20, 30, 40}));
  const TensorLike ints = words(tagged({{"x", 3}}), ElementKind::RawInt32, {uint32_t(-7), 5, 0x80000000});
  // The expected words match neither a plain signed order, where -7 would pass, nor a plain
  // unsigned one, where 0x80000000 would fail. They fit a comparison of magnitudes: 7 is above 5,
  // while negating 0x80000000 wraps to itself and stays negative.
  EXPECT_EQ(run("%1 = if %0 <=_unsigned i5 {\n%0\n}\nelse {\ni0\n}", {ints}).words,
            (std::vector<uint32_t>{0, 5, 0x80000000}));

  // A true value without axes is repeated over the false value's shape; the words keep the true
  // value's type.
  const TensorLike grid = words(tagged({{"a", 2}, {"b", 3}}), ElementKind::RawInt32, {1, 2, 3, 4, 5, 6});
  // The condition has only axis b, so its mask of true, false, true is repeated for both values of
  // a.
  const TensorLike row = floats(tagged({{"b", 3}}), {-1, 1, -1});
  const Outcome spread = run("%2 = if %1 <= f0 {\nf7\n}\nelse {\n%0\n}", {grid, row});
  EXPECT_EQ(spread.sizes, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(spread.kind, ElementKind::Float32);
  // Lanes 1 and 4 take the integer words 2 and 5 from the grid unconverted, although the result is
  // labelled Float32.
  EXPECT_EQ(spread.words, (std::vector<uint32_t>{bits(7), 2, bits(7), bits(7), 5, bits(7)}));

  // The true arm's error comes first; the false arm's would differ.
  EXPECT_EQ(run("%2 = if %0 <= f0 {\n%5\n}\nelse {\n%6\n}", {x, tens}).error, "the operand %5 has no value");
  // An arm's definitions are its own.
  EXPECT_EQ(run("%2 = if %0 <= f0 {\n%7 = %1 + f1\n%7\n}\nelse {\n%7\n}", {x, tens}).error,
            "the operand %7 has no value");
}

TEST(AlignOperand, MatchesAxesByTag) {
  // Row-major sizes and strides for [2, 3]. The cases lay it over shapes with different tags:
  // reordering swaps size and stride together, and a target axis the input lacks gets size 1 and
  // stride 0, not the target's length.
  const base::NdLayout ab{{2, 3}, {3, 1}, 0};
  const struct {
    Shape input, target;
    base::NdLayout expected;
  } cases[] = {
      {tagged({{"b", 2}, {"a", 3}}), tagged({{"a", 3}, {"b", 2}}), {{3, 2}, {1, 3}, 0}},
      {tagged({{"a", 2}, {"b", 3}}), tagged({{"a", 2}, {"c", 4}, {"b", 3}}), {{2, 1, 3}, {3, 0, 1}, 0}},
      {tagged({{"a", 2}, {"b", 3}}), tagged({{"a", 2}, {"b", 3}}), ab},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(align_operand(c.input, c.target, ab).value(), c.expected) << fmt::format("{}", c.target);
  }
  EXPECT_EQ(align_operand(tagged({{"a", 2}}), tagged({{"a", 2}, {"b", 3}}), base::NdLayout{{2}, {1}, 0}).value(),
            (base::NdLayout{{2, 1}, {1, 0}, 0}));
  // The input's axis b has no place in the target, so only one of its two axes can be permuted,
  // and the call fails rather than dropping the axis.
  EXPECT_EQ(align_operand(tagged({{"a", 2}, {"b", 3}}), tagged({{"a", 2}}), ab).error().message(),
            "different length of sequences: from_len (2) != permutation.len() (1)");
}

// A buffer shape of one partitioning axis, in-slice axes and a tail.
Shape placed(std::vector<std::pair<const char*, uint64_t>> partitioning,
             std::vector<std::pair<const char*, uint64_t>> in_slice, std::vector<std::pair<const char*, uint64_t>> tail) {
  const auto part = [](const std::vector<std::pair<const char*, uint64_t>>& axes) {
    // The pointer is dereferenced without a check; this holds because tagged() builds its Shape
    // from a TaggedShape.
    return *tagged(axes).get_if<TaggedShape>();
  };
  return npu_ir_common::BufferShape{{}, {}, part(partitioning), part(in_slice), part(tail), 1};
}

TEST(AlignOperand, PartitioningAxesMustAgreeInPlace) {
  const Shape pw = placed({{"p", 4}}, {}, {{"w", 8}});
  const base::NdLayout layout{{4, 8}, {8, 1}, 0};
  // The tags and sizes agree, but the input has p as an ordinary axis and not as a partitioning
  // one, which is enough for a refusal.
  EXPECT_EQ(align_operand(tagged({{"p", 4}, {"w", 8}}), pw, layout).error().message(),
            fmt::format("partitioning shapes are not compatible(input: {}, target: {})",
                        Shape(tagged({{"p", 4}, {"w", 8}})), pw));
  // The inner axes follow the target; a target axis the input lacks comes in with length 1.
  EXPECT_EQ(align_operand(pw, placed({{"p", 4}}, {{"h", 2}}, {{"w", 8}}), layout).value(),
            (base::NdLayout{{4, 1, 8}, {8, 0, 1}, 0}));
  // Equal length does not make partitioning axes compatible; the tags q and p differ.
  EXPECT_FALSE(align_operand(pw, placed({{"q", 4}}, {}, {{"w", 8}}), layout));
}

TEST(VectorOpsCalculator, PartitionedOperandsMeetOnTheirBufferShapes) {
  const Shape pw = placed({{"p", 4}}, {}, {{"w", 8}});
  std::vector<float> counting(32);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<float>(i);
  // The rhs's unit axis k, which the lhs lacks, is dropped before the operands are aligned.
  const Outcome sum =
      run("%2 = %0 + %1", {floats(pw, counting), floats(placed({{"p", 4}}, {{"k", 1}}, {{"w", 8}}), counting)});
  ASSERT_EQ(sum.error, "");
  EXPECT_EQ(sum.sizes, (std::vector<uint64_t>{4, 8}));
  // Both operands hold the same counting values, so element i is 2i only if dropping k left the
  // other axes in step.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(std::bit_cast<float>(sum.words[i]), 2.0F * static_cast<float>(i)) << i;
  // Axes of one label whose boundaries do not nest (8 against 6 elements of w).
  EXPECT_EQ(run("%2 = %0 + %1", {floats(pw, counting), floats(placed({{"p", 4}}, {}, {{"w", 6}}),
                                                               std::vector<float>(24))})
                .error,
            "Condition failed: `points.iter().tuple_windows().all(|(a, b)| b % a == 0)`");
}

TEST(VectorOpsProgram, DefinitionsHoldForTheInstructionsAfterThem) {
  const Shape x1 = tagged({{"x", 1}});
  // %0 is redefined: the second instruction reads the new value, the first the input.
  const Outcome redefined = run("%1 = %0 + f1\n%0 = %0 * f10\n%2 = %0 + %1", {floats(x1, {2})});
  // The first instruction gives 2 + 1 = 3, the second turns %0 into 20, and the last adds 20 + 3.
  // Reading the input again would give 5.
  EXPECT_EQ(redefined.words, float_words({23}));
  // The program's value is that of its last instruction, even when that instruction redefines an
  // input.
  EXPECT_EQ(run("%0 = %0 + f1", {floats(x1, {2})}).words, float_words({3}));
  EXPECT_EQ(run("%1 = %0 + f1\n%2 = exp %9", {floats(x1, {2})}).error, "the operand %9 has no value");

  npu_ir::VectorOps program;
  program.inputs = {0};
  program.insts = npu_ir::VectorOps::parse("%1 = %0").value();
  // The count of tensors is compared with the declared inputs first; otherwise the missing %0
  // would be reported as an operand without a value.
  EXPECT_EQ(calculate_vector_ops(program, {}).error().message(),
            "a vector-ops program of 1 inputs cannot take 0 tensors");
  program.insts.clear();
  const TensorLike one = floats(x1, {1});
  // One tensor is bound so that the count matches and the missing instructions are what fails. The
  // vector holds pointers, so the tensor must outlive the call.
  const std::vector<const TensorLike*> bound = {&one};
  EXPECT_EQ(calculate_vector_ops(program, bound).error().message(),
            "a vector-ops program without instructions has no value");
}

// A writer gives its output a fresh buffer before it looks at the output's type, so that an
// output it refuses holds a buffer of its shape's size, unwritten.
TEST(ElementwiseWriters, AnOutputOfAnotherTypeKeepsItsFreshBuffer) {
  const TensorLike x = floats(tagged({{"x", 3}}), {1, 2, 3});
  const base::NdView<float> view = x.view<float>().value();
  const struct {
    const char* name;
    ElementKind output_kind;
    std::function<WriterResult(TensorLike&)> write;
    std::string error;
    uint64_t bytes;
  } cases[] = {
      {"unary", ElementKind::Float64,
       [&](TensorLike& out) { return fill_unary(out, view, vector_ops_common::AluUnaryOp::Exp); },
       "Invalid type reference of `f32` to tensor of type `Float64`", 24},
      {"to fixed point", ElementKind::Float32, [&](TensorLike& out) { return fill_float_to_fixed(out, view, 8); },
       "Invalid type reference of `i32` to tensor of type `Float32`", 12},
  };
  for (const auto& c : cases) {
    TensorLike output(x.shape, c.output_kind);
    // The old buffer is one byte long, so a length of 24 (three elements of 8 bytes) or 12 (three
    // of 4) shows that it was replaced before the type was refused. The size follows the output's
    // own kind, not the one the writer wants.
    output.buffer = npu_ir_common::IrBuffer::from_vec(std::vector<uint8_t>{1});
    const WriterResult result = c.write(output);
    // The test must stop here if the writer succeeds, because the next line reads the error of the
    // result.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    EXPECT_EQ(output.buffer.len(), c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace npu_executor_common
