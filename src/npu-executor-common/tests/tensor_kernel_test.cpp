// Tensor kernels on the host: the write of a result, the order in which a kernel reads and
// contracts its operands, and both kernel kinds through the dispatch.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "executor_test_support.h"
#include "kernel_tensors.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/tensor_kernel/evaluation_values.h"
#include "npu-executor-common/tensor_kernel/kernel_calculate.h"
#include "npu-executor-common/tensor_kernel/read_input.h"
#include "npu-executor-common/tensor_kernel/write_output.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir/operators/operator.h"
#include "npu-ir/tensor_kernel/ein_ops.h"
#include "npu-ir/tensor_kernel/kernel_records.h"
#include "tensor_kernel_records.h"

namespace npu_executor_common {
namespace {

using namespace testing;
namespace kernel = npu_ir::tensor_kernel;
using npu_ir_common::ElementType;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;

// Gives back either the error's message or the output's elements as text, so one string comparison
// covers success and refusal. Out must match how the output is stored: bf16 is read as uint16_t,
// and packed 4-bit values use the default uint8_t. A wrong shape is recorded by EXPECT_EQ, and the
// elements are still returned.
template <class Out = uint8_t>
std::string written_as(const kernel::Write& write, const TensorLike& value) {
  auto result = write_output(write, value);
  if (!result) return result.error().message();
  EXPECT_EQ(result->shape, Shape(TaggedShape{write.output.shape}));
  return fmt::format("{}", values_of<Out>(result->buffer));
}

TEST(WriteOutput, ReordersByTagsAndNarrowsToTheOutputType) {
  const auto ab = std::vector{tagged_axis("a", 2), tagged_axis("b", 3)};
  const auto ba = std::vector{tagged_axis("b", 3), tagged_axis("a", 2)};
  const TensorLike counting = tensor(dims({6}), ElementKind::Float32, std::vector<float>{0, 1, 2, 3, 4, 5});
  // The value is laid out as (a, b), so element (a, b) is 3a + b. Walking the output as (b, a)
  // picks 0, 3 for b = 0, then 1, 4 and 2, 5.
  EXPECT_EQ(written_as<float>(kernel_write(ab, ElementKind::Float32, ba, ElementKind::Float32), counting),
            "[0, 3, 1, 4, 2, 5]");
  // An output axis of size 1 that the value lacks is only part of the output's shape.
  const auto b1a = std::vector{tagged_axis("b", 3), tagged_axis("c", 1), tagged_axis("a", 2)};
  EXPECT_EQ(written_as<float>(kernel_write(ab, ElementKind::Float32, b1a, ElementKind::Float32), counting),
            "[0, 3, 1, 4, 2, 5]");
  // A strided value is matched by its own tags, its unit axes dropped.
  npu_ir_common::StridedShape strided;
  // Each axis is tag, size, stride, so (b, a) sits at b + 3a in the buffer. Taking the elements in
  // the value's own order under the write's ab axes would give [0, 4, 3, 2, 1, 5] instead, which
  // is how the test tells that the value's own tags are used.
  strided.axes = {{label_tag("b"), 3, 1}, {label_tag("u"), 1, 5}, {label_tag("a"), 2, 3}};
  const TensorLike transposed = tensor(strided, ElementKind::Float32, std::vector<float>{0, 1, 2, 3, 4, 5});
  EXPECT_EQ(written_as<float>(kernel_write(ab, ElementKind::Float32, ba, ElementKind::Float32), transposed),
            "[0, 3, 1, 4, 2, 5]");

  // The same order as above, now as bf16 words: 16448 is 0x4040 or 3.0, 16256 is 0x3F80 or 1.0,
  // 16512 is 4.0, 16384 is 2.0 and 16544 is 5.0.
  EXPECT_EQ(written_as<uint16_t>(kernel_write(ab, ElementKind::Float32, ba, ElementKind::Bfloat16), counting),
            "[0, 16448, 16256, 16512, 16384, 16544]");

  const auto x3 = std::vector{tagged_axis("x", 3)};
  // Edge words for the narrowing: a negative NaN with a payload, a subnormal of each sign, and the
  // largest finite float.
  const TensorLike floats =
      tensor(dims({5}), ElementKind::Float32,
             std::vector<float>{1.0F, std::bit_cast<float>(0xFFC00001U), 1.0e-40F, -1.0e-40F, 3.4028235e38F});
  const auto x5 = std::vector{tagged_axis("x", 5)};
  // The NaN becomes the positive quiet NaN 0x7FC0, losing sign and payload. The subnormals flush
  // to zero but keep their sign, 0 and 0x8000; rounding 1.0e-40 without a flush would give the
  // word 1. The largest float rounds up to infinity, 0x7F80.
  EXPECT_EQ(written_as<uint16_t>(kernel_write(x5, ElementKind::Float32, x5, ElementKind::Bfloat16), floats),
            "[16256, 32704, 0, 32768, 32640]");
  const TensorLike ints = tensor(dims({3}), ElementKind::RawInt32, std::vector<int32_t>{200, 256, -129});
  // Narrowing keeps the low byte and does not saturate: 200 becomes 200 - 256 = -56, 256 becomes
  // 0, and -129 becomes -129 + 256 = 127. The output's quantization range does not scale the
  // values.
  EXPECT_EQ(
      written_as<int8_t>(kernel_write(x3, ElementKind::RawInt32, x3, single_range(ElementKind::Int8, -1, 1)), ints),
      "[-56, 0, 127]");
  // Bool takes the low byte too, so a nonzero value is not turned into 1, and 256 ends up as 0.
  EXPECT_EQ(written_as<uint8_t>(kernel_write(x3, ElementKind::RawInt32, x3, ElementKind::Bool), ints), "[200, 0, 127]");
  const TensorLike small = tensor(dims({3}), ElementKind::RawInt32, std::vector<int32_t>{1, 2, 3});
  // Two elements share a byte, the first in the low half: 1 + 2 * 16 = 33. With an odd count the
  // last byte holds 3 with a zero high half.
  EXPECT_EQ(written_as(kernel_write(x3, ElementKind::RawInt32, x3, ElementKind::RawInt4), small), "[33, 3]");
}

// A value written unchanged has exactly its own elements, in order, whether it fills its buffer
// (which the output may then share) or is a window on a longer one; a writer of the output
// leaves the value as it was.
TEST(WriteOutput, AnUnchangedValueKeepsItsElementsAndTheValueStaysAsItWas) {
  const auto ab = std::vector{tagged_axis("a", 2), tagged_axis("b", 3)};
  const kernel::Write same = kernel_write(ab, ElementKind::Float32, ab, ElementKind::Float32);
  const TensorLike filling = tensor(dims({6}), ElementKind::Float32, std::vector<float>{0, 1, 2, 3, 4, 5});
  // Seven floats behind a shape of six: the trailing 6 must not appear in the output.
  const TensorLike longer = tensor(dims({6}), ElementKind::Float32, std::vector<float>{0, 1, 2, 3, 4, 5, 6});
  for (const TensorLike* value : {&filling, &longer}) {
    auto written = write_output(same, *value);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(fmt::format("{}", values_of<float>(written->buffer)), "[0, 1, 2, 3, 4, 5]");
    // make_mut comes before the mutable slice is taken, since the output may share its storage
    // with the value. If the 9 reached shared storage, the value's element 0 would no longer read
    // 0.
    written->buffer.make_mut();
    written->buffer.as_typed_mut_slice<float>()[0] = 9.0F;
    EXPECT_EQ(value->buffer.as_typed_slice<float>()[0], 0.0F);
  }
  const auto x3 = std::vector{tagged_axis("x", 3)};
  // 1 << 30 does not fit in 8 or 16 bits, so a narrowing on the unchanged path would show in the
  // result.
  const TensorLike ints = tensor(dims({3}), ElementKind::RawInt32, std::vector<int32_t>{-1, 7, 1 << 30});
  EXPECT_EQ(written_as<int32_t>(kernel_write(x3, ElementKind::RawInt32, x3, ElementKind::RawInt32), ints),
            "[-1, 7, 1073741824]");
}

TEST(WriteOutput, RefusesPairsItCannotWriteAndCountsThatDiffer) {
  const auto x3 = std::vector{tagged_axis("x", 3)};
  const TensorLike floats = tensor(dims({3}), ElementKind::Float32, std::vector<float>{1, 2, 3});
  // The two types share a kind and differ in range alone. That is enough for the pair not to count
  // as an unchanged write.
  const ElementType int8(ElementKind::Int8, QuantizationInfo{{{-1.0, 1.0}}, {}});
  const ElementType other_int8(ElementKind::Int8, QuantizationInfo{{{-2.0, 2.0}}, {}});
  // The cases share one f32 value, even where the write declares another input type. An
  // unsupported pair is therefore reported ahead of the value's own type, while the f64 to f64
  // pair is accepted as a pair and then fails on the f32 value. The case with the extra y axis
  // declares six elements for a value of three, yet the axis mismatch is what gets reported.
  const struct {
    kernel::Write write;
    std::string error;
  } cases[] = {
      {kernel_write(x3, ElementKind::Float32, x3, ElementKind::Float64), "unsupported output element type: f64"},
      {kernel_write(x3, ElementKind::RawInt32, x3, ElementKind::Float32), "unsupported output element type: f32"},
      {kernel_write(x3, int8, x3, other_int8), "unsupported input element type: i8"},
      {kernel_write(x3, ElementKind::RawInt32, x3, ElementKind::RawInt8), "Invalid type reference of `i32`"},
      {kernel_write(x3, ElementKind::Float32, {tagged_axis("y", 3)}, ElementKind::Float32), "incompatible sequences"},
      {kernel_write({tagged_axis("x", 3), tagged_axis("y", 2)}, ElementKind::Float32, x3, ElementKind::Float32),
       "different length of sequences: from_len (2) != permutation.len() (1)"},
      {kernel_write(x3, ElementKind::Float32, {tagged_axis("x", 4)}, ElementKind::Float32),
       "the value has 3 elements, the output 4"},
      {kernel_write(x3, ElementKind::Float64, x3, ElementKind::Float64), "a value of f32 cannot be written as f64"},
  };
  // Comparing the start of the message lets some cases list just its stable beginning.
  for (const auto& c : cases) {
    const std::string error = written_as(c.write, floats);
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

// A contraction over the axis x of two operands of [x=n].
kernel::EinOps sum_over_x(uint64_t n, ElementKind type) {
  kernel::EinOps ein_ops;
  // The reduction's input is the shape of the elementwise product of the operands. Reducing its
  // one axis leaves a scalar, which is why kernels using this write with empty axis lists.
  ein_ops.reduce.input = {TaggedShape{{tagged_axis("x", n)}}, type};
  ein_ops.reduce.axes = {label_tag("x")};
  ein_ops.reduce.mode = kernel::ReduceKind::Add;
  return ein_ops;
}

// Returns the elements or the outermost error message; causes are not included. A result that is
// not Float32 is read as int32_t, so kernels passed here should write one of those two types. The
// pointers refer into inputs, which outlives the call.
std::string kernel_result(const kernel::TensorKernel& k, const std::vector<TensorLike>& inputs) {
  std::vector<const TensorLike*> pointers;
  for (const TensorLike& input : inputs) pointers.push_back(&input);
  auto result = calculate_tensor_kernel(k, pointers);
  if (!result) return result.error().message();
  if (result->element_type.kind() == ElementKind::Float32) return fmt::format("{}", values_of<float>(result->buffer));
  return fmt::format("{}", values_of<int32_t>(result->buffer));
}

TensorLike raw_i32(std::vector<int32_t> values) {
  // The length is taken before the move. Argument evaluation order is unspecified, so reading it
  // inside the call could see an already emptied vector.
  const size_t length = values.size();
  return tensor(dims({length}), ElementKind::RawInt32, std::move(values));
}

TEST(TensorKernelCalculate, SubtractionReadsComeFirstAndPairWithTheReadBefore) {
  const auto x2 = std::vector{tagged_axis("x", 2)};
  kernel::TensorKernel k;
  // The mark on read 0 makes read 1 the tensor subtracted from it. The two merge into one
  // contraction operand, here [9, 18], and read 2 becomes the other operand, so three reads feed a
  // two-operand contraction.
  k.reads = {kernel_read(x2, ElementKind::RawInt32, kernel::subtraction::Tensor{}),
             kernel_read(x2, ElementKind::RawInt32), kernel_read(x2, ElementKind::RawInt32)};
  k.ein_ops = sum_over_x(2, ElementKind::RawInt32);
  k.write = kernel_write({}, ElementKind::RawInt32, {}, ElementKind::RawInt32);
  // (10 - 1) * 3 + (20 - 2) * 4; a fourth input is left alone.
  EXPECT_EQ(kernel_result(k, {raw_i32({10, 20}), raw_i32({1, 2}), raw_i32({3, 4}), raw_i32({})}), "[99]");
  // Too few inputs is an error about the counts, raised instead of an access past the end of the
  // inputs.
  EXPECT_EQ(kernel_result(k, {raw_i32({10, 20}), raw_i32({1, 2})}), "the tensor kernel has 3 reads but 2 inputs");

  // The subtraction read fails first, with its own table as context: a rule line below every row.
  const auto failed = [&](std::vector<TensorLike> inputs) {
    // Joins the context message and its first cause so that one comparison checks both. It takes
    // error() without a check, so it may be used just for inputs that make the kernel fail.
    std::vector<const TensorLike*> pointers;
    for (const TensorLike& input : inputs) pointers.push_back(&input);
    const base::Report report = calculate_tensor_kernel(k, pointers).error();
    return report.message() + "\n" + (report.causes().empty() ? "" : report.causes()[0]);
  };
  // Inputs 0 and 1 are both too short for the 8 bytes of [x=2], holding 0 and 4 bytes. The cause
  // says 4, which shows that the subtracted tensor, read 1, is read before the read it belongs to.
  EXPECT_EQ(failed({raw_i32({}), raw_i32({1}), raw_i32({3, 4})}),
            "+------+-------------------------------------+\n"
            "| Read | shape: [x=2], element_type: raw_i32 |\n"
            "+------+-------------------------------------+\n"
            "|      | shape: [x=2], element_type: raw_i32 |\n"
            "+------+-------------------------------------+\n\n"
            "the read's input shape: [x=2], element_type: raw_i32 needs 8 bytes, the tensor holds 4");
}

// A failed read of a quantized type without a zero point (min == max != 0) reaches the caller
// with the read's table as context; printing the type in that table must not stop.
TEST(TensorKernelCalculate, AFailedReadOfADegenerateQuantizationKeepsItsError) {
  const auto x2 = std::vector{tagged_axis("x", 2)};
  kernel::TensorKernel k;
  k.reads = {kernel_read(x2, single_range(ElementKind::Int8, 2.0, 2.0))};
  k.write = kernel_write({}, ElementKind::RawInt32, {}, ElementKind::RawInt32);
  // One element where [x=2] needs two, with the same type as the read, so it is the length that
  // makes the read fail.
  const TensorLike short_input = tensor(dims({1}), single_range(ElementKind::Int8, 2.0, 2.0), std::vector<int8_t>{1});
  const std::vector<const TensorLike*> pointers{&short_input};
  const auto result = calculate_tensor_kernel(k, pointers);
  ASSERT_FALSE(result.has_value());
  const std::string context = result.error().message();
  EXPECT_TRUE(context.starts_with("+------+")) << context;
  // This fragment comes from the printed type and shows that a missing zero point is written as
  // none. The table is matched in pieces, not as a whole.
  EXPECT_NE(context.find("o: none) x 1"), std::string::npos) << context;
  ASSERT_EQ(result.error().causes().size(), 1U);
  EXPECT_TRUE(result.error().causes()[0].starts_with("the read's input shape: [x=2]")) << result.error().causes()[0];
}

TEST(TensorKernelCalculate, TheWalkComesBeforeAnyReadAndUnusedOperandsAreNotRead) {
  const auto x1 = std::vector{tagged_axis("x", 1)};
  kernel::TensorKernel k;
  // The mark sits on the last read, so there is no next read to subtract. Both inputs are empty as
  // well, and reading either would give a table as the message; getting the pairing error instead
  // proves that the reads are paired up first.
  k.reads = {kernel_read(x1, ElementKind::Float32),
             kernel_read(x1, ElementKind::Float32, kernel::subtraction::Tensor{})};
  k.write = kernel_write({}, ElementKind::Float32, {}, ElementKind::Float32);
  const TensorLike none = tensor(dims({0}), ElementKind::Float32, std::vector<float>{});
  EXPECT_EQ(kernel_result(k, {none, none}), "next read for subtraction tensor should be exist");

  // With ein-ops and no vector ops a broken third read is never read.
  k.reads = {kernel_read(x1, ElementKind::Float32), kernel_read(x1, ElementKind::Float32),
             kernel_read(x1, ElementKind::Float32)};
  // The contraction uses the first two reads, 2 * 2 = 4, so the empty third input goes unnoticed.
  k.ein_ops = sum_over_x(1, ElementKind::Float32);
  const TensorLike one = tensor(dims({1}), ElementKind::Float32, std::vector<float>{2});
  EXPECT_EQ(kernel_result(k, {one, one, none}), "[4]");
  // The vector ops take the contraction's value and the third read.
  k.vector_ops = npu_ir::VectorOps{{0, 1}, npu_ir::VectorOps::parse("%2 = %0 + %1").value()};
  EXPECT_TRUE(kernel_result(k, {one, one, none}).starts_with("+------+")) << kernel_result(k, {one, one, none});
  EXPECT_EQ(kernel_result(k, {one, one, one}), "[6]");
}

TEST(TensorKernelCalculate, Float32ReadsEnterAContractionAtBf16Precision) {
  const auto x1 = std::vector{tagged_axis("x", 1)};
  // An exact tie, the word 0x3F808000, which goes to the even neighbour 1.0. The f16 word 0x3C04
  // below is the same number, 1 + 4/1024.
  const float tie = 1.00390625F;  // between 1 and the next bf16, 1.0078125
  const TensorLike f32_tie = tensor(dims({1}), ElementKind::Float32, std::vector<float>{tie});
  const TensorLike f16_tie = tensor(dims({1}), ElementKind::Float16, std::vector<uint16_t>{0x3C04});
  kernel::TensorKernel k;
  k.reads = {kernel_read(x1, ElementKind::Float32), kernel_read(x1, ElementKind::Float16)};
  k.ein_ops = sum_over_x(1, ElementKind::Float32);
  k.write = kernel_write({}, ElementKind::Float32, {}, ElementKind::Float32);
  // Just the f32 operand is rounded: 1 * 1.00390625. Rounding both would print 1, and rounding
  // neither would give about 1.0078.
  EXPECT_EQ(kernel_result(k, {f32_tie, f16_tie}), "[1.0039062]");
  // Without ein-ops nothing is rounded.
  k.reads.pop_back();
  k.ein_ops.reset();
  // With no contraction x is not reduced, so the write has to keep the axis.
  k.write = kernel_write(x1, ElementKind::Float32, x1, ElementKind::Float32);
  EXPECT_EQ(kernel_result(k, {f32_tie}), "[1.0039062]");
  k.reads = {kernel_read(x1, ElementKind::Float32), kernel_read(x1, ElementKind::Float32)};
  k.ein_ops = sum_over_x(1, ElementKind::Float32);
  k.write = kernel_write({}, ElementKind::Float32, {}, ElementKind::Float32);
  // Both operands are f32 now, so both round to 1 before they are multiplied.
  EXPECT_EQ(kernel_result(k, {f32_tie, f32_tie}), "[1]");
}

// Two f32 operands rounded to bf16 precision as the contraction copies them give the bytes of
// the contraction of rounded copies: random words with zeros of both signs, subnormals and ties
// of both ways, then infinities and NaNs as well, odd sizes, either operand moving along the output, under Add and Max,
// on one thread as on many.
TEST(TensorKernelCalculate, Float32OperandsRoundedInTheContractionMatchRoundedCopies) {
  const TaggedAxis m = tagged_axis("m", 13), c = tagged_axis("c", 67), n = tagged_axis("n", 29);
  kernel::TensorKernel k;
  k.reads = {kernel_read({m, c}, ElementKind::Float32), kernel_read({c, n}, ElementKind::Float32)};
  // Each operand lacks one output axis, and the tile repeats it along that axis: the left one
  // along n, the right one along m. Both then cover the [m, n, c] shape that the reduction takes
  // as input.
  k.reads[0].tiles.push_back({label_tag("n"), 29});
  k.reads[1].tiles.push_back({label_tag("m"), 13});
  kernel::EinOps ein_ops;
  ein_ops.reduce.input = {TaggedShape{{m, n, c}}, ElementKind::Float32};
  ein_ops.reduce.axes = {label_tag("c")};
  k.write = kernel_write({m, n}, ElementKind::Float32, {m, n}, ElementKind::Float32);
  // A fixed seed makes a failing run repeatable.
  std::mt19937 random(3);
  std::normal_distribution<float> normal(0.0F, 4.0F);
  // The finite words first: almost every sum of words with these infinities and NaNs is one.
  const uint32_t specials[] = {0x00000000U, 0x80000000U, 0x00000001U, 0x807FFFFFU, 0x3F808000U, 0x3F818000U,
                               0xBF818000U, 0x7F800000U, 0xFF800000U, 0x7FC00000U, 0xFFA00001U, 0x7F7FFFFFU};
  constexpr size_t kFinite = 7;
  // A draw from 0 to 31 below kinds selects that special word, otherwise a normal value is used.
  // About 7 in 32 words are special in the first pass and 12 in 32 in the second. The generator is
  // captured by reference, so successive calls give different words.
  const auto words = [&](size_t count, size_t kinds) {
    std::vector<float> values(count);
    for (float& value : values) {
      const uint32_t pick = random() % 32;
      value = pick < kinds ? std::bit_cast<float>(specials[pick]) : normal(random);
    }
    return values;
  };
  for (const size_t kinds : {kFinite, std::size(specials)}) {
    const TensorLike lhs = tensor(dims({13 * 67}), ElementKind::Float32, words(13 * 67, kinds));
    const TensorLike rhs = tensor(dims({67 * 29}), ElementKind::Float32, words(67 * 29, kinds));
    for (const kernel::ReduceKind mode : {kernel::ReduceKind::Add, kernel::ReduceKind::Max}) {
      SCOPED_TRACE(fmt::format("{} kinds of special words, mode {}", kinds, static_cast<int>(mode)));
      ein_ops.reduce.mode = mode;
      k.ein_ops = ein_ops;
      // The reference result goes step by step: read, round the copies, contract, write. The
      // kernel under test does the same work in one call, with the rounding inside the
      // contraction.
      std::vector<TensorLike> operands;
      for (size_t r = 0; r < 2; ++r) {
        TensorLike operand = read_input(k.reads[r], r == 0 ? lhs : rhs, std::nullopt).value();
        ASSERT_TRUE(round_to_bfloat16(operand));
        operands.push_back(std::move(operand));
      }
      const TensorLike product = ein_ops.calculate(operands[0], operands[1]).value();
      const std::vector<float> expected = values_of<float>(write_output(k.write, product).value().buffer);
      const std::vector<const TensorLike*> inputs{&lhs, &rhs};
      // An arena of one slot keeps TBB work started inside execute on a single thread, while the
      // second call runs in the default arena. Float addition depends on order, so equal bytes
      // also mean that the split over threads does not change how the sums are formed.
      tbb::task_arena single(1);
      const TensorLike one = single.execute([&] { return calculate_tensor_kernel(k, inputs).value(); });
      const TensorLike many = calculate_tensor_kernel(k, inputs).value();
      // Compared as words because as floats a NaN differs from itself and the two zeros are equal.
      const auto bits = [](const std::vector<float>& values) {
        std::vector<uint32_t> out;
        for (const float value : values) out.push_back(std::bit_cast<uint32_t>(value));
        return out;
      };
      EXPECT_EQ(bits(values_of<float>(one.buffer)), bits(expected));
      EXPECT_EQ(bits(values_of<float>(many.buffer)), bits(expected));
    }
  }
}

// One read of an Int8 [h=3, w=4] input of zero point -3, every second w, tiled by 2, written
// RawInt32 as (t, h, w).
kernel::TensorKernel quantized_read_kernel() {
  // The range spans 255 steps for 255, so the scale is 1, and -125 maps to -128, giving the zero
  // point -3. A stored q therefore reads as q + 3.
  const ElementType int8(ElementKind::Int8, QuantizationInfo{{{-125.0, 130.0}}, {}});
  kernel::TensorKernel k;
  k.reads = {kernel_read({tagged_axis("h", 3), tagged_axis("w", 4)}, int8)};
  k.reads[0].strides.push_back({label_tag("w"), 2});
  k.reads[0].tiles.push_back({label_tag("t"), 2});
  // The tile axis t comes last in the value, as (h, w, t), and the write moves it to the front.
  // The output is then two whole copies of the [h, w] block one after the other, not pairs of
  // equal elements.
  k.write = kernel_write({tagged_axis("h", 3), tagged_axis("w", 2), tagged_axis("t", 2)}, ElementKind::RawInt32,
                         {tagged_axis("t", 2), tagged_axis("h", 3), tagged_axis("w", 2)}, ElementKind::RawInt32);
  return k;
}

TEST(TensorKernelDispatch, BothKernelKindsComputeTheirKernel) {
  // The stride keeps w = 0 and 2 of each row, the stored values 0, 2, 4, 6, 8 and 10. Adding 3
  // gives 3 to 13 in steps of 2, and the tile repeats that run.
  const TensorLike input = tensor(dims({12}), ElementType(ElementKind::Int8, QuantizationInfo{{{-125.0, 130.0}}, {}}),
                                  std::vector<int8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  TensorLikeMap map;
  map.insert(TensorIndex{1}, input);
  map.insert(TensorIndex{2}, TensorLike(dims({12}), ElementKind::RawInt32));
  const std::string expected = "[3, 5, 7, 9, 11, 13, 3, 5, 7, 9, 11, 13]";
  // The tactic kernel wraps the same inner kernel, so one expected string serves both operators.
  kernel::TacticKernel tactic;
  tactic.inner = quantized_read_kernel();
  tactic.kind = kernel::TacticKernelKind::Elementwise;
  const npu_ir::OperatorOption options[] = {
      npu_ir::op::TensorKernel{{TensorIndex{1}}, TensorIndex{2}, quantized_read_kernel()},
      npu_ir::op::TacticKernel{{TensorIndex{1}}, TensorIndex{2}, tactic},
  };
  for (const npu_ir::OperatorOption& option : options) {
    const auto buffer = calculate_inner(option, map);
    ASSERT_TRUE(buffer) << buffer.error().message();
    EXPECT_EQ(fmt::format("{}", values_of<int32_t>(*buffer)), expected) << option.kind_name();
  }
  // Neither the input nor the output is in this map, and the message names index 1, the input.
  TensorLikeMap missing;
  EXPECT_EQ(calculate_inner(options[0], missing).error().message(), "no tensor exists for 1");
}

}  // namespace
}  // namespace npu_executor_common
