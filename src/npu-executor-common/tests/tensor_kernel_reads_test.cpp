// A tensor kernel's reads on the host: stored elements as the 32-bit values kernels compute on,
// zero points, subtractions, paddings, slides, strides and tiles.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/nd_array.h"
#include "base/testing/panic_message.h"
#include "kernel_tensors.h"
#include "npu-executor-common/elementwise/unary_kernels.h"
#include "npu-executor-common/tensor_kernel/evaluation_values.h"
#include "npu-executor-common/tensor_kernel/read_input.h"
#include "npu-executor-common/tensor_kernel/read_subtraction.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir/tensor_kernel/read_records.h"
#include "tensor_kernel_records.h"

namespace npu_executor_common {
namespace {

using namespace testing;
namespace kernel = npu_ir::tensor_kernel;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::QuantizationParameter;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TensorLike;

// Feeds small host tensors through the conversion to 32-bit evaluation words, the rounding to bf16
// precision, the subtraction and the whole read, and compares the words, shapes and error texts
// that come back. The conversion, rounding and subtraction change their tensor in place, so a test
// that still needs the stored form works on a copy. A read returns a new tensor, which may share
// the input's buffer. Expected float results are mostly written as bit patterns, because a NaN is
// unequal to itself and the two zeros are equal as floats. The tests share no state.
template <class T>
TensorLike stored_run(ElementType type, std::vector<T> values) {
  // The length is taken before the move: function arguments have no fixed evaluation order, so a
  // size read inside the call could come from a vector already moved from.
  const size_t length = values.size();
  return tensor(dims({length}), std::move(type), std::move(values));
}

// Folds success and failure into one string, so a single comparison covers both and a failed
// expectation prints the error's own text.
std::string outcome_of(const base::Result<void, base::Report>& result) {
  return result ? "ok" : result.error().message();
}

// The float kinds and the integer kinds take different paths. Small floats widen to Float32,
// integers without a range widen to RawInt32, and ranged integers also lose their zero point.
TEST(EvaluationValues, StoredElementsBecomeF32OrI32) {
  // In the bf16 case 0x3F80 moves to the upper half as 0x3F800000, while the subnormals 0x0001 and
  // 0x8001 become zeros of their sign; the f16 subnormal 0x0001 keeps its value 2^-24. For Int8
  // over -125 to 130 a step is 255 / 255 = 1 and the zero point -128 + 125 = -3, so 5 becomes 5 -
  // (-3) = 8.
  const struct {
    std::string name;
    TensorLike input;
    ElementKind evaluation;
    // Expected bits of each converted element. The 4-bit bytes 0x8F, 0x07 unpack low half first: F
    // is -1, 8 is -8, then 7 and 0.
    std::vector<uint32_t> words;
  } cases[] = {
      {"bf16",
       stored_run<uint16_t>(ElementKind::Bfloat16, {0x3F80, 0x0001, 0x8001, 0xFF80, 0x7F81, 0xFFC1}),
       ElementKind::Float32,
       {0x3F800000, 0, 0x80000000, 0xFF800000, 0x7FC00000, 0x7FC00000}},
      {"f16",
       stored_run<uint16_t>(ElementKind::Float16, {0x0001, 0x7E00}),
       ElementKind::Float32,
       {std::bit_cast<uint32_t>(0x1p-24F), 0x7FC00000}},
      {"e4m3",
       stored_run<uint8_t>(ElementKind::Float8e4m3, {0x7E, 0x7F, 0xFF}),
       ElementKind::Float32,
       {std::bit_cast<uint32_t>(448.0F), 0x7FC00000, 0x7FC00000}},
      {"e5m2",
       stored_run<uint8_t>(ElementKind::Float8e5m2, {0x7C, 0xFC, 0xFD}),
       ElementKind::Float32,
       {0x7F800000, 0xFF800000, 0x7FC00000}},
      {"raw i8", stored_run<int8_t>(ElementKind::RawInt8, {-1}), ElementKind::RawInt32, {0xFFFFFFFF}},
      {"raw u8", stored_run<uint8_t>(ElementKind::RawUint8, {0xFF}), ElementKind::RawInt32, {255}},
      {"bool", stored_run<uint8_t>(ElementKind::Bool, {1, 2}), ElementKind::RawInt32, {1, 2}},
      {"raw i16", stored_run<int16_t>(ElementKind::RawInt16, {-2}), ElementKind::RawInt32, {0xFFFFFFFE}},
      // Three 4-bit values in two bytes give four.
      {"raw i4",
       tensor(dims({3}), ElementKind::RawInt4, std::vector<uint8_t>{0x8F, 0x07}),
       ElementKind::RawInt32,
       {0xFFFFFFFF, 0xFFFFFFF8, 7, 0}},
      {"int8 zero point -3",
       stored_run<int8_t>(single_range(ElementKind::Int8, -125, 130), {5}),
       ElementKind::RawInt32,
       {8}},
      {"int32 zero point 0",
       stored_run<int32_t>(single_range(ElementKind::Int32, -1, 1), {-7}),
       ElementKind::Int32,
       {0xFFFFFFF9}},
      {"empty", stored_run<uint16_t>(ElementKind::Bfloat16, {}), ElementKind::Float32, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The conversion rewrites its argument, and the stored input is needed again below for the
    // shape comparison.
    TensorLike converted = c.input;
    ASSERT_EQ(outcome_of(to_evaluation_type(converted)), "ok");
    EXPECT_EQ(converted.element_type.kind(), c.evaluation);
    // Compares the whole buffer, not the elements the shape names, which is why the 4-bit case
    // expects a fourth word.
    EXPECT_EQ(values_of<uint32_t>(converted.buffer), c.words);
    // The shape stays as stored even there: three elements in the shape, four words in the buffer.
    EXPECT_EQ(converted.shape, c.input.shape);
  }
}

// Covers a kind with no 32-bit form, and zero points that are infinite or do not fit. For Int32
// over 1 to 2, zero lies a full range of 4294967295 steps below the minimum, so the zero point
// would be about -6.4e9.
TEST(EvaluationValues, TypesWithoutAnEvaluationFormAndBadZeroPointsAreErrors) {
  const struct {
    TensorLike input;
    // The beginning of the expected message; the Int32 entry gives only its first words.
    std::string error;
  } cases[] = {
      {stored_run<double>(ElementKind::Float64, {1}), "element type Float64 has no evaluation type"},
      {stored_run<int32_t>(single_range(ElementKind::Int32, 0, 1), {0}), "element type Int32"},
      {stored_run<int8_t>(single_range(ElementKind::Int8, 1, 1), {0}), "zero point is infinite when max == min != 0"},
      {stored_run<int32_t>(single_range(ElementKind::Int32, 1, 2), {0}),
       "zero point of (m:1, M:2) overflows for i32 type"},
  };
  for (const auto& c : cases) {
    TensorLike converted = c.input;
    // The second call runs only when the expectation fails, to print the text. It can repeat the
    // conversion because a failed one leaves the element type as it was, which is checked next.
    EXPECT_TRUE(outcome_of(to_evaluation_type(converted)).starts_with(c.error))
        << outcome_of(to_evaluation_type(converted));
    EXPECT_EQ(converted.element_type, c.input.element_type);
  }
  // An empty Int8 tensor never asks for its zero point.
  TensorLike empty = stored_run<int8_t>(single_range(ElementKind::Int8, 1, 1), {});
  EXPECT_EQ(outcome_of(to_evaluation_type(empty)), "ok");
}

// Here each element brings its own range, as opposed to one range for the whole tensor, so the
// zero point can differ from element to element.
TEST(EvaluationValues, PerElementZeroPointsAreCheckedAndStayInI32) {
  const auto parameters = [](std::vector<QuantizationParameter> list) {
    return base::NdArray<QuantizationParameter>::from_elements({list.size()}, list).value();
  };
  const auto values = [](auto list) { return array({list.size()}, list); };
  // A failed conversion gives an empty list. No expected list here is empty, so a failure shows as
  // a mismatch instead of a read through an error.
  const auto words = [](const base::Result<IrBuffer, base::Report>& result) {
    return result ? values_of<int32_t>(*result) : std::vector<int32_t>{};
  };
  const auto uint8_values = values(std::vector<uint8_t>{0, 255, 200});
  // Over -1 to 1, zero lies 127.5 of the 255 steps above the minimum and the expected zero point
  // is 128: 0 becomes -128 and 255 becomes 127. The third range starts at 0, so its zero point is
  // 0 and 200 stays.
  const auto uint8_ranges = parameters({{-1, 1}, {-1, 1}, {0, 2.55}});
  EXPECT_EQ(words(to_evaluation_buffer_quantized(uint8_values.view(), uint8_ranges.view(), ElementKind::Uint8)),
            (std::vector<int32_t>{-128, 127, 200}));
  const auto symmetric = parameters({{-1, 1}, {-1, 1}});
  const auto int8_values = values(std::vector<int8_t>{-5, 7});
  // Int4 values come in here one per int8 element, already unpacked, so two elements give two
  // results.
  EXPECT_EQ(words(to_evaluation_buffer_quantized(int8_values.view(), symmetric.view(), ElementKind::Int4)),
            (std::vector<int32_t>{-5, 7}));

  const auto int32_values = values(std::vector<int32_t>{INT32_MIN, 0});
  // Int32 over 0 to 1 has the zero point -2147483648. The first element, INT32_MIN, gives 0 and
  // fits; the second gives 0 + 2147483648, one more than INT32_MAX, so the error names value 0.
  const auto from_zero = parameters({{0, 1}, {0, 1}});
  const auto outside = to_evaluation_buffer_quantized(int32_values.view(), from_zero.view(), ElementKind::Int32);
  EXPECT_EQ(outside.error().message(), "value 0 minus zero point -2147483648 is outside the i32 range");
  // A range of one non-zero point has no finite zero point, and the per-element form reports it in
  // the same words as the whole-tensor form.
  const auto degenerate = parameters({{1, 1}, {1, 1}});
  EXPECT_EQ(to_evaluation_buffer_quantized(int8_values.view(), degenerate.view(), ElementKind::Int8).error().message(),
            "zero point is infinite when max == min != 0");
  const auto one = parameters({{-1, 1}});
  // A different number of values and parameters breaks the caller's contract and panics; it does
  // not come back as an error result.
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)to_evaluation_buffer_quantized(int8_values.view(), one.view(), ElementKind::Int8); }),
            "assertion `left == right` failed: values and quantization parameters differ in number\n  left: 2\n"
            " right: 1");
}

// The widening of a large bf16 tensor, in parallel, against the array widening: every code
// and a few more, beyond a whole number of vectors and tasks, on one thread and on many.
TEST(EvaluationValues, LargeBf16TensorsWidenAsTheArrayWidening) {
  std::vector<uint16_t> codes(65536 + 5);
  // The multiplier is odd, so the low 16 bits of the first 65536 products run through every code
  // exactly once in scattered order. The last five repeat the codes of the first five.
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint16_t>(i * 40503);
  const TensorLike stored = stored_run<uint16_t>(ElementKind::Bfloat16, codes);
  const base::NdArray<float> expected =
      bf16_array_to_f32(stored.buffer.view<npu_ir_common::bf16>({{codes.size()}, {1}}, 0).value());
  // Compared as bits, since the codes include NaNs and both zeros.
  std::vector<uint32_t> words;
  for (const float value : expected.elements()) words.push_back(std::bit_cast<uint32_t>(value));
  for (const int threads : {1, 8}) {
    // A fresh copy for each thread count; a tensor already widened would be Float32 and would no
    // longer exercise the bf16 path.
    TensorLike widened = stored;
    // The arena limits how many threads take part in TBB work started inside execute, so the same
    // call runs once on one thread and once on up to eight.
    tbb::task_arena arena(threads);
    ASSERT_EQ(arena.execute([&] { return outcome_of(to_evaluation_type(widened)); }), "ok");
    EXPECT_EQ(widened.element_type.kind(), ElementKind::Float32);
    EXPECT_EQ(values_of<uint32_t>(widened.buffer), words) << threads;
  }
}

TEST(EvaluationValues, RoundingToBf16PrecisionKeepsF32Words) {
  // The first two words are exact ties: 0x3F80 is even and stays, 0x3F81 is odd and goes up to
  // 0x3F82. The largest finite value 0x7F7FFFFF carries into infinity, the subnormals fall to the
  // zero of their sign, and the NaN loses its sign and payload.
  const std::vector<uint32_t> words{0x3F808000, 0x3F818000, 0x7F7FFFFF, 0x00000001, 0x80000001, 0xFFC12345, 0x80000000};
  TensorLike values = stored_run<uint32_t>(ElementKind::Float32, words);
  ASSERT_EQ(outcome_of(round_to_bfloat16(values)), "ok");
  EXPECT_EQ(values_of<uint32_t>(values.buffer),
            (std::vector<uint32_t>{0x3F800000, 0x3F820000, 0x7F800000, 0, 0x80000000, 0x7FC00000, 0x80000000}));
}

// A 2 x 4 RawInt32 tensor under tagged axes (h, w).
TensorLike h2_w4(std::vector<int32_t> values) {
  // Row-major, so w runs fastest and the strides are 4 for h and 1 for w.
  const npu_ir_common::TaggedShape shape{{{label_tag("h"), 2}, {label_tag("w"), 4}}};
  return tensor(shape, ElementKind::RawInt32, std::move(values));
}

TEST(ReadSubtraction, SubtractsOneValueTwoAlternatingOrATensor) {
  const std::vector<int32_t> zeros(8, 0);
  TensorLike single = h2_w4(zeros);
  // Ten words under axes that name eight: a single value is taken from every word of the buffer,
  // the two beyond the axes included.
  single.buffer = IrBuffer::from_vec(std::vector<int32_t>(10, 0));
  ASSERT_EQ(outcome_of(apply_subtraction(kernel::subtraction::Single{3}, single, std::nullopt)), "ok");
  EXPECT_EQ(values_of<int32_t>(single.buffer), std::vector<int32_t>(10, -3));

  TensorLike columns = h2_w4(zeros);
  // The two values alternate along the given axis. On axis 1 even columns lose 5 and odd columns
  // lose 7, so each row reads -5, -7, -5, -7.
  ASSERT_EQ(outcome_of(apply_subtraction(kernel::subtraction::Double{{5, 7}, 1}, columns, std::nullopt)), "ok");
  EXPECT_EQ(values_of<int32_t>(columns.buffer), (std::vector<int32_t>{-5, -7, -5, -7, -5, -7, -5, -7}));
  // Axes count from 0, so rank 2 allows 0 and 1, and an axis equal to the rank is already refused.
  EXPECT_EQ(outcome_of(apply_subtraction(kernel::subtraction::Double{{5, 7}, 2}, columns, std::nullopt)),
            "subtraction axis 2 is not below the rank 2");
  EXPECT_EQ(fmt::format("{}", kernel::Subtraction{kernel::subtraction::Double{{-1, 2}, 0}}),
            "sub: Double{values=[-1,2],axis=0}");

  // The record only says that a tensor is subtracted; the tensor itself comes as the third
  // argument, and leaving it out is an error.
  const kernel::Subtraction by_tensor = kernel::subtraction::Tensor{};
  TensorLike target = h2_w4({0, 1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(outcome_of(apply_subtraction(by_tensor, target, std::nullopt)), "`subtraction_tensor` should be given");
  // Only the counts must agree: an 8-element Int8 tensor of shape [8] converted first.
  EXPECT_EQ(outcome_of(apply_subtraction(by_tensor, target, stored_run<int8_t>(ElementKind::RawInt8, {1, 2, 3}))),
            "tensor.length() (8) != subtraction_tensor.length() (3)");
  // Elements pair up in row-major order whatever the two shapes, after the 8-bit values are
  // widened: 0 - 1 = -1 and 4 - (-1) = 5. The expected values also rely on the two refused calls
  // above having left the target at 0 to 7.
  ASSERT_EQ(outcome_of(apply_subtraction(by_tensor, target,
                                         stored_run<int8_t>(ElementKind::RawInt8, {1, 1, 1, 1, -1, -1, -1, -1}))),
            "ok");
  EXPECT_EQ(values_of<int32_t>(target.buffer), (std::vector<int32_t>{-1, 0, 1, 2, 5, 6, 7, 8}));
  // The count agrees here, so the element type is what fails: a Float32 tensor is not converted to
  // integers for a subtraction.
  EXPECT_EQ(outcome_of(apply_subtraction(by_tensor, target, stored_run<float>(ElementKind::Float32, counted(8)))),
            "Invalid type reference of `i32` to tensor of type `Float32`");
  // Only a 32-bit integer tensor takes a subtraction.
  TensorLike floats = stored_run<float>(ElementKind::Float32, counted(8));
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)apply_subtraction(kernel::subtraction::Single{1}, floats, std::nullopt); }),
            "assertion failed: tensor.element_type.is_int32()");
}

// The read tensor's own view is checked before the subtraction tensor's element type: a read
// tensor whose buffer is shorter than its axes fails on its extent whatever it is given.
TEST(ReadSubtraction, ViewsTheReadTensorBeforeCheckingTheSubtractedType) {
  const kernel::Subtraction by_tensor = kernel::subtraction::Tensor{};
  // The last element sits at 1 * 4 + 3 * 1 = 7, so the axes need 8 words or 32 bytes, while two
  // words give 8 bytes.
  const std::string short_extent =
      "shape range(32) exceeds the buffer(8):\nShapeWithStride { shape: [2, 4], stride: [4, 1] }";
  const struct {
    const char* name;
    TensorLike subtracted;
  } cases[] = {
      {"f32", stored_run<float>(ElementKind::Float32, counted(8))},
      {"i8", stored_run<int8_t>(ElementKind::RawInt8, {1, 1, 1, 1, 1, 1, 1, 1})},
  };
  for (const auto& c : cases) {
    TensorLike target = h2_w4({0, 1, 2, 3, 4, 5, 6, 7});
    // Only the buffer is replaced; the 2 x 4 shape stays and now reaches past it.
    target.buffer = IrBuffer::from_vec(std::vector<int32_t>{9, 9});
    EXPECT_EQ(outcome_of(apply_subtraction(by_tensor, target, c.subtracted)), short_extent) << c.name;
    // The refused subtraction must not have written to the words that do exist.
    EXPECT_EQ(values_of<int32_t>(target.buffer), (std::vector<int32_t>{9, 9})) << c.name;
  }
}

// Prints offset, sizes and strides as size:stride for each axis. The tensor must carry a
// StridedShape, as the read results passed here do.
std::string strided_axes_of(const TensorLike& tensor) {
  const auto& strided = *tensor.shape.get_if<npu_ir_common::StridedShape>();
  return fmt::format("{}", strided);
}

TEST(ReadInput, SlidesStridesAndTilesOnlyDescribe) {
  kernel::Read read = kernel_read({{label_tag("x"), 10}}, ElementKind::Float32);
  // A window of 3 over 10 elements has 10 - 3 + 1 = 8 positions. Axis x splits into x/f for the
  // position and x/w for the place in the window, both with stride 1, so windows overlap in the
  // same buffer.
  read.slides.push_back({label_tag("x"), 3});
  // A tile adds an axis with stride 0, which repeats each element without storing it again.
  read.tiles.push_back({label_tag("t"), 5});
  const TensorLike input = stored_run<float>(ElementKind::Float32, counted(10));
  const TensorLike slid = read_input(read, input, std::nullopt).value();
  EXPECT_EQ(strided_axes_of(slid), "offset: 0, [x/f=8:1, x/w=3:1, t=5:0]");
  // The same address proves that nothing was copied: the result is a new description of the
  // input's buffer.
  EXPECT_EQ(slid.buffer.as_slice().data(), input.buffer.as_slice().data());

  read.slides.clear();
  // Step 4 over 10 elements keeps indices 0, 4 and 8, a size of 10 / 4 rounded up, which is 3.
  // Those elements are 1, 5 and 9, each then repeated five times by the tile.
  read.strides.push_back({label_tag("x"), 4});
  const TensorLike stepped = read_input(read, input, std::nullopt).value();
  EXPECT_EQ(strided_axes_of(stepped), "offset: 0, [x=3:4, t=5:0]");
  const base::NdView<float> view = stepped.view<float>().value();
  EXPECT_EQ(elements_of(base::NdArray<float>::copy_of(view)),
            (std::vector<float>{1, 1, 1, 1, 1, 5, 5, 5, 5, 5, 9, 9, 9, 9, 9}));
}

TEST(ReadInput, PaddingsTakeTheirValueForTheInputsKind) {
  const auto padded = [](ElementType type, TensorLike input, npu_ir_aten::PadFill value) {
    kernel::Read read = kernel_read({{label_tag("x"), 2}}, std::move(type));
    // One element in front and none behind, so the fill is the first word of the result.
    read.paddings.push_back({label_tag("x"), 1, 0, std::move(value)});
    auto result = read_input(read, input, std::nullopt);
    return result ? fmt::format("{}", values_of<int32_t>(result->buffer)) : result.error().message();
  };
  // The minimum is that of the stored kind, -128, although the result is already held in 32-bit
  // words; the RawInt32 read below gets the 32-bit minimum instead.
  EXPECT_EQ(padded(ElementKind::RawInt8, stored_run<int8_t>(ElementKind::RawInt8, {1, 2}), npu_ir_common::PadMin{}),
            "[-128, 1, 2]");
  EXPECT_EQ(padded(ElementKind::RawInt32, stored_run<int32_t>(ElementKind::RawInt32, {1, 2}), npu_ir_common::PadMin{}),
            "[-2147483648, 1, 2]");
  const ElementType int8 = single_range(ElementKind::Int8, -1, 1);
  EXPECT_EQ(padded(int8, stored_run<int8_t>(int8, {1, 2}), npu_ir_common::PadMin{}), "not yet implemented");
  EXPECT_EQ(padded(ElementKind::RawInt8, stored_run<int8_t>(ElementKind::RawInt8, {1, 2}), npu_ir_common::PadCustom{7}),
            "[7, 1, 2]");

  kernel::Read elsewhere = kernel_read({{label_tag("x"), 2}}, ElementKind::RawInt8);
  // A padding must name an axis of the declared input; here only x is declared.
  elsewhere.paddings.push_back({label_tag("y"), 1, 1, npu_ir_aten::PadFill{npu_ir_common::PadZero{}}});
  EXPECT_EQ(read_input(elsewhere, stored_run<int8_t>(ElementKind::RawInt8, {1, 2}), std::nullopt).error().message(),
            "tag(y) not found");
}

TEST(ReadInput, DeclaredShapesMustFitTheInputAndStepsTheirAxes) {
  const TensorLike input = stored_run<float>(ElementKind::Float32, counted(6));
  // The declared shape may differ from the tensor's own, but its bytes must fit: 7 * 4 = 28
  // against 6 * 4 = 24.
  EXPECT_EQ(read_input(kernel_read({{label_tag("x"), 7}}, ElementKind::Float32), input, std::nullopt).error().message(),
            "the read's input shape: [x=7], element_type: f32 needs 28 bytes, the tensor holds 24");
  kernel::Read missing = kernel_read({{label_tag("x"), 6}}, ElementKind::Float32);
  missing.strides.push_back({label_tag("y"), 2});
  EXPECT_TRUE(read_input(missing, input, std::nullopt).error().message().starts_with("stride y, 2 names no axis"));
  // A float read skips its subtraction, a tensor one too.
  kernel::Read subtracting = kernel_read({{label_tag("x"), 6}}, ElementKind::Float32);
  // No tensor is passed along, which an integer subtraction would refuse; success shows that the
  // float read never looks for it.
  subtracting.subtraction = kernel::subtraction::Tensor{};
  EXPECT_TRUE(read_input(subtracting, input, std::nullopt));
}

}  // namespace
}  // namespace npu_executor_common
