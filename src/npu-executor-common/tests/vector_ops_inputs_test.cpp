// The inputs of the vector engine: integer tensors less their zero points, and the preparation
// of a program's inputs as f32 or i32 words.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/nd_view.h"
#include "base/panic.h"
#include "kernel_tensors.h"
#include "npu-executor-common/tensor_kernel/vector_ops/input_preparation.h"
#include "npu-executor-common/tensor_kernel/zero_points.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::AxisIndex;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::TensorLike;

// Reads through the tensor's shape rather than straight from its buffer, so a stride of 0 repeats
// stored words: a [2, 3] view over three words gives six. The view is unchecked, so the caller
// must first know that the elements are 32-bit integers.
std::vector<int32_t> row_major_words(const TensorLike& t) {
  const base::NdView<int32_t> view = t.view_unchecked<int32_t>().value();
  std::vector<int32_t> out(view.size());
  view.copy_to(out);
  return out;
}

// Each pair is the real (min, max) that the kind's integer range covers, and the zero point
// follows from it: Int8 over (-129, 126) has scale 1 and zero point -128 + 129 = 1. With `axes`
// left empty, the tests pass a single pair for the whole tensor; otherwise they pass one pair per
// position on the named axis.
ElementType ranges(ElementKind kind, std::vector<std::pair<double, double>> parameters,
                   std::vector<AxisIndex> axes = {}) {
  QuantizationInfo info;
  for (const auto& [min, max] : parameters) info.quantization_parameters.push_back({min, max});
  info.axes = std::move(axes);
  return ElementType(kind, std::move(info));
}

TEST(RemoveZeroPoints, SubtractsEachElementsOwnZeroPoint) {
  // Zero point 3 over a broadcast axis: the axis stays at stride 0.
  TensorLike broadcast = tensor(strided({{2, 0}, {3, 1}}), ElementType::int8_with_zero_point_and_scale(3, 1.0).value(),
                                std::vector<int8_t>{10, 11, 12});
  ASSERT_TRUE(remove_zero_points(broadcast, ElementKind::RawInt32));
  EXPECT_EQ(broadcast.element_type.kind(), ElementKind::RawInt32);
  // The buffer and the view are checked separately: three stored words show that the broadcast
  // axis was not expanded, while the view still yields six elements.
  EXPECT_EQ(broadcast.shape.to_strides(), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(values_of<int32_t>(broadcast.buffer), (std::vector<int32_t>{7, 8, 9}));
  EXPECT_EQ(row_major_words(broadcast), (std::vector<int32_t>{7, 8, 9, 7, 8, 9}));

  // Quantized on axis 1: zero points 0 and 1 by column.
  TensorLike per_axis = tensor(dims({2, 2}), ranges(ElementKind::Int8, {{-128, 127}, {-129, 126}}, {AxisIndex{1}}),
                               std::vector<int8_t>{10, 20, 30, 40});
  // Columns alternate between the two parameters, so 10 and 30 stay as they are while 20 and 40
  // each lose 1.
  ASSERT_TRUE(remove_zero_points(per_axis, ElementKind::RawInt32));
  EXPECT_EQ(row_major_words(per_axis), (std::vector<int32_t>{10, 19, 30, 39}));

  // The range (-1, 254) puts the zero point at 1. Byte 0 becomes -1 and byte 255 becomes 254, so
  // the bytes must be widened as unsigned and the result must be signed.
  TensorLike unsigned_bytes = tensor(dims({3}), ranges(ElementKind::Uint8, {{-1, 254}}), std::vector<uint8_t>{0, 1, 255});
  ASSERT_TRUE(remove_zero_points(unsigned_bytes, ElementKind::RawInt32));
  EXPECT_EQ(row_major_words(unsigned_bytes), (std::vector<int32_t>{-1, 0, 254}));

  // Two 4-bit values a byte, the low one first, unpacked before the zero point 1 goes.
  TensorLike nibbles = tensor(dims({2}), ranges(ElementKind::Int4, {{-9, 6}}), std::vector<uint8_t>{0x21});
  // Byte 0x21 holds 1 and then 2, which become 0 and 1. The result is kept so that a failure
  // prints its message.
  const auto unpacked = remove_zero_points(nibbles, ElementKind::RawInt32);
  ASSERT_TRUE(unpacked) << unpacked.error().message();
  EXPECT_EQ(row_major_words(nibbles), (std::vector<int32_t>{0, 1}));

  // Bool carries no quantization parameters here, so its bytes become words with nothing
  // subtracted.
  TensorLike flags = tensor(dims({2}), ElementKind::Bool, std::vector<uint8_t>{0, 1});
  ASSERT_TRUE(remove_zero_points(flags, ElementKind::RawInt32));
  EXPECT_EQ(row_major_words(flags), (std::vector<int32_t>{0, 1}));
}

// The call changes its argument in place, so after a refusal the element kind is read again to
// show that no half-converted tensor is left behind.
TEST(RemoveZeroPoints, RefusalsLeaveTheTensorAlone) {
  TensorLike raw = tensor(dims({2}), ElementKind::RawInt8, std::vector<int8_t>{1, 2});
  EXPECT_EQ(remove_zero_points(raw, ElementKind::Float32).error().message(), "not supported by HW");
  EXPECT_EQ(raw.element_type.kind(), ElementKind::RawInt8);
  // Two parameters for an axis of three.
  TensorLike short_list = tensor(dims({3}), ranges(ElementKind::Int8, {{-128, 127}, {-128, 127}}, {AxisIndex{0}}),
                                 std::vector<int8_t>{1, 2, 3});
  EXPECT_FALSE(remove_zero_points(short_list, ElementKind::RawInt32));
  EXPECT_EQ(short_list.element_type.kind(), ElementKind::Int8);
  // With min and max both 1 the range has no width, so no finite zero point can be derived from
  // it.
  TensorLike degenerate = tensor(dims({1}), ranges(ElementKind::Int8, {{1, 1}}), std::vector<int8_t>{1});
  EXPECT_EQ(remove_zero_points(degenerate, ElementKind::RawInt32).error().message(),
            "zero point is infinite when max == min != 0");
}

TEST(PrepareVectorOpsInputs, FloatsBecomeF32AndIntegersI32) {
  // 0x3FC0 has exponent field 127 and the top fraction bit set, which is 1.5 and exact in f32, so
  // the comparison below needs no tolerance.
  const TensorLike half = tensor(dims({1}), ElementKind::Bfloat16, std::vector<uint16_t>{0x3FC0});
  const TensorLike bytes = tensor(dims({2}), ElementKind::RawInt8, std::vector<int8_t>{-1, 2});
  const std::vector<const TensorLike*> inputs = {&half, &bytes};
  const std::vector<TensorLike> prepared = prepare_vector_ops_inputs(inputs).value();
  EXPECT_EQ(prepared[0].element_type.kind(), ElementKind::Float32);
  EXPECT_EQ(values_of<float>(prepared[0].buffer), std::vector<float>{1.5F});
  EXPECT_EQ(prepared[1].element_type.kind(), ElementKind::RawInt32);
  EXPECT_EQ(row_major_words(prepared[1]), (std::vector<int32_t>{-1, 2}));
  // Unlike `remove_zero_points`, preparation returns new tensors: the source keeps its kind and
  // its bytes.
  EXPECT_EQ(bytes.element_type.kind(), ElementKind::RawInt8);
  EXPECT_EQ(values_of<int8_t>(bytes.buffer), (std::vector<int8_t>{-1, 2}));

  const TensorLike packed = tensor(dims({2}), ranges(ElementKind::Int4, {{-8, 7}}), std::vector<uint8_t>{0x21});
  // The supported input comes first, so one unsupported input stops the whole call. This is a
  // thrown panic, not an error result, hence the try block; returning normally must count as a
  // failure.
  const std::vector<const TensorLike*> unsupported = {&half, &packed};
  try {
    (void)prepare_vector_ops_inputs(unsupported);
    ADD_FAILURE() << "an Int4 input was prepared";
  } catch (const base::Panic& panic) {
    EXPECT_EQ(panic.message(), "not yet implemented: not implemented");
  }
}

}  // namespace
}  // namespace npu_executor_common
