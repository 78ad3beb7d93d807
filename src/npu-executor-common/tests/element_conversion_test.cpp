// The conversion of computed tensors into output element types: integer wraps and packing, the
// NaN codes of the narrow floats, shared buffers for the identity pairs, and the refusals.
#include "npu-executor-common/kernels/element_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "npu-executor-common/tests/kernel_tensors.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::ElementType;
using npu_ir_common::TensorLike;
using K = npu_ir_common::ElementKind;

// Runs the values through the conversion as a rank-1 tensor and returns the raw output bytes. A
// refused conversion records a test failure and gives an empty vector, so the caller's comparison
// fails too instead of reading a missing buffer.
template <class In>
std::vector<uint8_t> converted(ElementType from, std::vector<In> values, ElementType to) {
  // Taken before the call, since the values are moved from inside it.
  const uint64_t count = values.size();
  auto buffer = convert_tensor_elements(tensor<In>(dims({count}), std::move(from), std::move(values)),
                                        TensorLike(dims({count}), std::move(to)));
  EXPECT_TRUE(buffer.has_value()) << buffer.error().message();
  return buffer ? values_of<uint8_t>(*buffer) : std::vector<uint8_t>{};
}

// The one zero word stands in for data of whatever type is named; only the pair of types matters.
// The error is read without a check, so pass only pairs that are refused.
std::string refusal(ElementType from, ElementType to) {
  return convert_tensor_elements(tensor<uint32_t>(dims({1}), std::move(from), {0}), TensorLike(dims({1}), to))
      .error()
      .message();
}

const ElementType kInt32 = ElementType::int32_with_scale(1.0).value();

TEST(ConvertTensorElements, IntegersWrapIntoTheNarrowKinds) {
  const ElementType int8 = ElementType::int8_with_zero_point_and_scale(5, 0.5).value();
  const ElementType int4 = ElementType::int4_with_zero_point_and_scale(0, 1.0).value();
  // Only the low byte stays: 300 = 256 + 44 gives 44, and -129 gives 0x7F. The target's zero point
  // 5 and scale 0.5 do not enter the result.
  EXPECT_EQ(converted<int32_t>(kInt32, {300, -129, -1}, int8), (std::vector<uint8_t>{44, 127, 0xFF}));
  EXPECT_EQ(converted<int32_t>(K::RawInt32, {300}, K::RawInt8), (std::vector<uint8_t>{44}));
  // The first element takes the low half of a byte: 17 keeps 1 and -9 keeps 7, giving 0x71. An odd
  // last element leaves the high half zero.
  EXPECT_EQ(converted<int32_t>(K::RawInt32, {17, -9, 3}, K::RawInt4), (std::vector<uint8_t>{0x71, 0x03}));
  EXPECT_EQ(converted<int32_t>(kInt32, {1, 2, 3}, int4), (std::vector<uint8_t>{0x21, 0x03}));
  EXPECT_EQ(converted<int32_t>(K::RawInt32, {0x12345}, K::RawInt16), (std::vector<uint8_t>{0x45, 0x23}));
  // Bool tests for nonzero rather than keeping low bits, so 7 and -1 both give 1.
  EXPECT_EQ(converted<int32_t>(K::RawInt32, {0, 7, -1}, K::Bool), (std::vector<uint8_t>{0, 1, 1}));
}

TEST(ConvertTensorElements, NarrowFloatsRoundAndGiveOneNaNCode) {
  // A quiet NaN, one with the sign set and a signaling one: sign and payload must not reach the
  // output.
  const float nans[] = {std::nanf(""), -std::nanf(""), std::bit_cast<float>(0x7F800001U)};
  for (const float nan : nans) {
    EXPECT_EQ(converted<float>(K::Float32, {nan}, K::Bfloat16), (std::vector<uint8_t>{0xC0, 0x7F}));
    EXPECT_EQ(converted<float>(K::Float32, {nan}, K::Float16), (std::vector<uint8_t>{0x00, 0x7E}));
    EXPECT_EQ(converted<float>(K::Float32, {nan}, K::Float8e4m3), (std::vector<uint8_t>{0x7F}));
    EXPECT_EQ(converted<float>(K::Float32, {nan}, K::Float8e5m2), (std::vector<uint8_t>{0x7E}));
  }
  // Both values are ties at a step of 2^-7: 1 + 2^-8 goes down to 0x3F80 and 1 + 3 * 2^-8 up to
  // 0x3F82, the even codes.
  EXPECT_EQ(converted<float>(K::Float32, {1.00390625F, 1.01171875F}, K::Bfloat16),
            (std::vector<uint8_t>{0x80, 0x3F, 0x82, 0x3F}));
  // This format has no infinity, so 1000 saturates to the largest finite value, 448 (0x7E). 2^-10
  // is half the smallest subnormal and ties to zero, keeping its sign.
  EXPECT_EQ(converted<float>(K::Float32, {1000.0F, std::ldexp(1.0F, -10), -std::ldexp(1.0F, -10)}, K::Float8e4m3),
            (std::vector<uint8_t>{0x7E, 0x00, 0x80}));
  EXPECT_EQ(converted<float>(K::Float32, {INFINITY, -INFINITY, std::ldexp(1.0F, -17)}, K::Float8e5m2),
            (std::vector<uint8_t>{0x7C, 0xFC, 0x00}));
}

TEST(ConvertTensorElements, IdentityPairsShareTheInputsBlock) {
  const TensorLike f32 = tensor<float>(dims({2}), K::Float32, {1.0F, 2.0F});
  const TensorLike i32 = tensor<int32_t>(dims({2}), kInt32, {1, 2});
  const auto same_block = [](const TensorLike& input, ElementType to) {
    // The target shape differs from the input's, so sharing must depend on the element types and
    // not on equal shapes.
    const auto buffer = convert_tensor_elements(input, TensorLike(dims({1, 2}), std::move(to))).value();
    return buffer.as_slice().data() == input.buffer.as_slice().data();
  };
  EXPECT_TRUE(same_block(f32, K::Float32));
  EXPECT_TRUE(same_block(i32, K::RawInt32));
}

TEST(ConvertTensorElements, RefusesOtherFamiliesAndTargets) {
  EXPECT_EQ(refusal(K::Float16, K::Float32), "unsupported input element type: f16");
  EXPECT_EQ(refusal(K::RawInt8, K::RawInt32), "unsupported input element type: raw_i8");
  EXPECT_EQ(refusal(K::Float32, K::RawInt8), "unsupported output element type: raw_i8");
  EXPECT_EQ(refusal(K::RawInt32, K::Float32), "unsupported output element type: f32");
  EXPECT_EQ(refusal(K::RawInt32, K::RawUint8), "unsupported output element type: raw_u8");
}

// A strided input is read in its logical order.
TEST(ConvertTensorElements, ReadsThroughTheInputsStrides) {
  // Element (i, j) lies at i + 2 * j, so the logical order visits offsets 0, 2, 1, 3.
  const TensorLike transposed = tensor<int32_t>(strided({{2, 1}, {2, 2}}), K::RawInt32, {1, 2, 3, 4});
  const auto buffer = convert_tensor_elements(transposed, TensorLike(dims({2, 2}), K::RawInt8)).value();
  EXPECT_EQ(values_of<uint8_t>(buffer), (std::vector<uint8_t>{1, 3, 2, 4}));
}

}  // namespace
}  // namespace npu_executor_common
