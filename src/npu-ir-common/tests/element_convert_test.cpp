/*
 * Checks the conversions between arrays of stored elements and arrays of doubles, plus the int32
 * accumulation form, which subtracts the zero point but does not scale. Each test builds a small
 * array, runs it through one or more of the three conversion functions under a chosen element
 * type, and compares flat row-major element lists. Quantized cases use value ranges with simple
 * scales, so the expected numbers can be worked out by hand. Two kinds of failure are kept apart:
 * parameters that cannot be used stop the call with a message, while axes that do not fit the
 * shape come back as an error value.
 */
#include "npu-ir-common/element/element_convert.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "base/testing/panic_message.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using K = ElementKind;
using tensor_test::elements_of;
using tensor_test::kInf;
using tensor_test::kNaN;
using tensor_test::per_tensor;

// The span views the by-value vector, which dies on return, so callers rely on the array owning
// its elements. T cannot be bool here, because std::vector<bool> has no contiguous storage to
// view; the bool test builds its input over raw bytes instead.
template <class T>
base::NdArray<T> array(base::SizeList shape, std::vector<T> elements) {
  return base::NdArray<T>::from_elements(shape, std::span<const T>(elements)).value();
}

TEST(ElementConvert, Uint8PerTensorBothWays) {
  const ElementType type = per_tensor(K::Uint8, -1.0, 1.0);  // scale 2/255, zero point 128
  const auto stored = array<uint8_t>({3}, {128, 255, 0});
  const double scale = 2.0 / 255;
  // Each stored value has the zero point taken off before scaling: 255 - 128 = 127 steps and 0 -
  // 128 = -128 steps. The accumulation array below gives those step counts themselves.
  EXPECT_EQ(elements_of(to_dequantized_array(stored.view(), type).value()),
            (std::vector<double>{0.0, 127 * scale, -128 * scale}));
  EXPECT_EQ(elements_of(to_accumulation_array(stored.view(), type).value()), (std::vector<int32_t>{0, 127, -128}));
  // Storing divides by the scale, adds the zero point and clamps to the stored range. 1.0 is 127.5
  // steps, which lands at the top value 255; the infinities clamp to 255 and 0, and NaN becomes
  // the zero point 128.
  const auto values = array<double>({5}, {0.0, 1.0, kInf, -kInf, kNaN});
  EXPECT_EQ(elements_of(from_dequantized_array<uint8_t>(values.view(), type).value()),
            (std::vector<uint8_t>{128, 255, 255, 0, 128}));
}

TEST(ElementConvert, PerAxisParametersFollowTheQuantizedAxis) {
  const ElementType type(K::Int8, QuantizationInfo{{{-128, 127}, {-256, 254}}, {AxisIndex{1}}});  // scales 1 and 2
  // Rows are {1, 1}, {2, 2}, {3, -3}. Column 0 has scale 1 and column 1 has scale 2, so the last
  // row gives 3 and -6. Both zero points are 0.
  const auto stored = array<int8_t>({3, 2}, {1, 1, 2, 2, 3, -3});
  const auto dequantized = to_dequantized_array(stored.view(), type).value();
  EXPECT_EQ(elements_of(dequantized), (std::vector<double>{1, 2, 2, 4, 3, -6}));
  EXPECT_EQ(std::vector<size_t>(dequantized.shape().begin(), dequantized.shape().end()), (std::vector<size_t>{3, 2}));
  const auto values = array<double>({3, 2}, {1, 2, 2, 4, 3, -6});
  EXPECT_EQ(elements_of(from_dequantized_array<int8_t>(values.view(), type).value()), elements_of(stored));
  // A strided (transposed) input is converted by index.
  const auto transposed = stored.view().permute({1, 0}).value();
  // Permuting moves the quantized axis from 1 to 0, so the type has to name the new position. The
  // rows are now {1, 2, 3} and {1, 2, -3}, and the second is doubled.
  const ElementType by_row(K::Int8,
                           QuantizationInfo{type.quantization_info()->quantization_parameters, {AxisIndex{0}}});
  EXPECT_EQ(elements_of(to_dequantized_array(transposed, by_row).value()), (std::vector<double>{1, 2, 3, 2, 4, -6}));
  EXPECT_EQ(elements_of(to_accumulation_array(transposed, by_row).value()), (std::vector<int32_t>{1, 2, 3, 1, 2, -3}));
  // A middle axis: element (i, j, k) is scaled by j + 1.
  const ElementType middle(K::Int8,
                           QuantizationInfo{type.quantization_info()->quantization_parameters, {AxisIndex{1}}});
  // Flat positions 2, 3, 6 and 7 have j = 1 and are doubled: 3 becomes 6 and 8 becomes 16. The
  // parameter index has to restart for each i, and stay the same along k.
  const auto cube = array<int8_t>({2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(elements_of(to_dequantized_array(cube.view(), middle).value()),
            (std::vector<double>{1, 2, 6, 8, 5, 6, 14, 16}));
}

TEST(ElementConvert, EmptyAndRankZeroInputs) {
  const ElementType broken = per_tensor(K::Int8, 3.0, 3.0);  // its zero point is infinite
  const auto empty = array<int8_t>({2, 0}, {});
  // With no elements to convert, the unusable parameters do not stop the call, and the result
  // keeps the shape {2, 0}. The same 3..3 range does stop a call that has elements, as the failure
  // test below shows.
  const auto result = to_dequantized_array(empty.view(), broken).value();
  EXPECT_EQ(result.size(), 0U);
  EXPECT_EQ(std::vector<size_t>(result.shape().begin(), result.shape().end()), (std::vector<size_t>{2, 0}));
  // An empty shape has one element, not none, since the product over no dimensions is 1.
  const auto scalar = array<float>({}, {2.5F});
  EXPECT_EQ(elements_of(to_dequantized_array(scalar.view(), ElementType(K::Float32)).value()),
            std::vector<double>{2.5});
}

TEST(ElementConvert, QuantizationFailuresStopTheCall) {
  const auto stored = array<int8_t>({2}, {1, 2});
  // A range of 0..0 is accepted, unlike other ranges with equal ends: its scale is 2^-52 and its
  // zero point 0, so 1 and 2 become 2^-52 and 2^-51.
  EXPECT_EQ(elements_of(to_dequantized_array(stored.view(), per_tensor(K::Int8, 0, 0)).value()),
            (std::vector<double>{0x1p-52, 0x1p-51}));
  EXPECT_EQ(panic_message([&] { (void)to_dequantized_array(stored.view(), per_tensor(K::Int8, 3, 3)); }),
            "zero point is infinite when max == min != 0");
  const auto stored32 = array<int32_t>({1}, {1});
  // The range 1..2 spread over 2^32 - 1 steps puts real zero a full 2^32 - 1 steps below the
  // smallest int32, so no int32 can hold the zero point. The accumulation array needs it and
  // therefore stops as well.
  EXPECT_EQ(panic_message([&] { (void)to_accumulation_array(stored32.view(), per_tensor(K::Int32, 1, 2)); }),
            "zero point of (m:1, M:2) overflows for i32 type");
  EXPECT_EQ(panic_message([&] { (void)to_dequantized_array(stored.view(), per_tensor(K::Int8, 0, kInf)); }),
            "abnormal scale: inf");
  const auto values = array<double>({1}, {1.0});
  EXPECT_EQ(panic_message([&] { (void)from_dequantized_array<int8_t>(values.view(), per_tensor(K::Int8, 0, kNaN)); }),
            "abnormal scale: NaN");
  // The accumulation array does not scale, so it takes an abnormal scale.
  EXPECT_EQ(elements_of(to_accumulation_array(stored.view(), per_tensor(K::Int8, -kInf, 0)).value()),
            (std::vector<int32_t>{1 + 128, 2 + 128}));
  // A parameter view that does not fit the shape is an error value.
  const ElementType beyond(K::Int8, QuantizationInfo{{{0, 1}}, {AxisIndex{1}}});
  EXPECT_EQ(to_dequantized_array(stored.view(), beyond).error().message(),
            "invalid quantization axes([AxisIndex(1)]) for shape([2])");
}

// Having a host scalar type is not enough: RawInt8 elements fit int8_t, yet the kind has no
// dequantized form, while RawInt64 does have one. Only the start of the first message is matched,
// so text after the kind name is left open.
TEST(ElementConvert, KindsWithoutAConversionAreRejected) {
  const auto stored = array<int8_t>({1}, {1});
  EXPECT_TRUE(panic_message([&] {
                (void)to_dequantized_array(stored.view(), ElementType(K::RawInt8));
              }).starts_with("internal error: entered unreachable code: no dequantized conversion for RawInt8"));
  const auto values = array<double>({1}, {1.0});
  EXPECT_EQ(panic_message([&] { (void)from_dequantized_array<int32_t>(values.view(), ElementType(K::RawInt32)); }),
            "internal error: entered unreachable code: no store conversion for RawInt32");
}

TEST(ElementConvert, FloatStores) {
  const auto values = array<double>({4}, {3.4e38, 1e39, -1e-39, kNaN});
  const auto bf16s = from_dequantized_array<bf16>(values.view(), ElementType(K::Bfloat16)).value();
  std::vector<uint16_t> bits;
  for (const bf16 value : bf16s.elements()) bits.push_back(value.bits);
  // Storing to bf16 cuts off the low bits instead of rounding to nearest: 3.4e38 lies closer to
  // 2^128 than to the largest finite value 0x7F7F, yet gives 0x7F7F. 1e39 is past the float range
  // and becomes infinity. -1e-39 is below the smallest normal value and becomes negative zero,
  // although bf16 has subnormals.
  EXPECT_EQ(bits, (std::vector<uint16_t>{0x7F7F, 0x7F80, 0x8000, 0x7FC0}));

  const auto f32s = from_dequantized_array<float>(values.view(), ElementType(K::Float32)).value();
  EXPECT_EQ(f32s.elements()[0], 3.4e38F);
  EXPECT_EQ(f32s.elements()[1], std::numeric_limits<float>::infinity());
  // NaN compares unequal to itself, so it needs isnan rather than an equality check.
  EXPECT_TRUE(std::isnan(f32s.elements()[3]));

  const auto f8s =
      from_dequantized_array<f8_e4>(array<double>({2}, {500.0, 1.0625}).view(), ElementType(K::Float8e4m3));
  // 500 is above 448, the largest finite value (0x7E), and saturates there instead of becoming
  // NaN. 1.0625 lies halfway between 1.0 (0x38) and 1.125 (0x39) and goes to the even one.
  EXPECT_EQ(f8s.value().elements()[0].bits, 0x7E);
  EXPECT_EQ(f8s.value().elements()[1].bits, 0x38);
  const auto bools = from_dequantized_array<bool>(array<double>({3}, {-0.0, kNaN, 0.5}).view(), ElementType(K::Bool));
  // A bool is stored as "not equal to zero", which makes NaN true and negative zero false.
  EXPECT_EQ(elements_of(bools.value()), (std::vector<bool>{false, true, true}));
}

TEST(ElementConvert, PlainDequantizedValues) {
  // The byte 2 reads as true and must come out as 1, not 2.
  const std::array<std::byte, 3> bytes{std::byte{0}, std::byte{2}, std::byte{1}};
  const auto bools = base::NdView<bool>::over_bytes(bytes, base::row_major_layout({3})).value();
  EXPECT_EQ(elements_of(to_dequantized_array(bools, ElementType(K::Bool)).value()), (std::vector<double>{0, 1, 1}));
  EXPECT_EQ(elements_of(to_accumulation_array(bools, ElementType(K::Bool)).value()), (std::vector<int32_t>{0, 1, 1}));
  // 2^53 + 1 has no exact double. It is a tie between two neighbours and rounds to the even one,
  // 2^53.
  const int64_t big = (int64_t{1} << 53) + 1;
  EXPECT_EQ(elements_of(to_dequantized_array(array<int64_t>({1}, {big}).view(), ElementType(K::RawInt64)).value()),
            std::vector<double>{0x1p53});
  const auto halves = array<f16>({2}, {f16::from_bits(0x3C00), f16::from_bits(0x7E01)});
  const auto widened = to_dequantized_array(halves.view(), ElementType(K::Float16)).value();
  EXPECT_EQ(widened.elements()[0], 1.0);
  // Widening keeps the NaN payload: the ten mantissa bits 0x201 move up by 42 places. Comparing
  // bits is what makes this visible.
  EXPECT_EQ(std::bit_cast<uint64_t>(widened.elements()[1]), 0x7FF8040000000000U);
  // 0x7B is the largest finite value of this format, 1.75 x 2^15 = 57344.
  const auto e5 = array<f8_e5>({1}, {f8_e5::from_bits(0x7B)});
  EXPECT_EQ(elements_of(to_dequantized_array(e5.view(), ElementType(K::Float8e5m2)).value()),
            std::vector<double>{57344.0});
}

TEST(ElementConvert, FourBitKindsThroughTheirDecodedForm) {
  const ElementType type = per_tensor(K::DoubleInt4, 0, 15);  // scale 1, zero point -8
  const auto values = array<double>({3}, {0.0, 7.5, 100.0});
  const auto stored = from_dequantized_array<i4>(values.view(), type).value();
  // 7.5 is a half step and ends at 0, so it reads back as 8, not 7.5. 100 would be 92 after adding
  // the zero point and clamps to 7, which reads back as 15.
  EXPECT_EQ(elements_of(stored), (std::vector<i4>{i4(-8), i4(0), i4(7)}));
  EXPECT_EQ(elements_of(to_dequantized_array(stored.view(), type.to_int4_decoded()).value()),
            (std::vector<double>{0, 8, 15}));
  EXPECT_EQ(elements_of(to_accumulation_array(stored.view(), per_tensor(K::Int4, 0, 15)).value()),
            (std::vector<int32_t>{0, 8, 15}));
}

}  // namespace
}  // namespace npu_ir_common
