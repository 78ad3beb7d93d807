// Tensor data as real values and back, against a reference written from the quantization rule
// (scale = (max - min) / D, zero point = OFF - round(min / scale)), and element-type casts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/nd_array.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/access/tensor_cast.h"
#include "npu-ir-common/access/tensor_dequantize.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using namespace tensor_test;
using K = ElementKind;

// --- the reference ----------------------------------------------------------------------------

struct Levels {
  // Number of steps between the lowest and highest stored value. off is the stored value the zero
  // point is counted from, and low and high bound what may be stored.
  double d;
  int64_t off;
  int64_t low;
  int64_t high;
};

// Int4 and Int4Decoded share the default row because they differ in how encode lays them out, not
// in range. Another kind would silently get that row too, so testing a new kind means adding its
// case first.
Levels levels_of(K kind) {
  switch (kind) {
    case K::Uint8: return {255.0, 0, 0, 255};
    case K::Int8: return {255.0, -128, -128, 127};
    case K::Int32: return {4294967295.0, INT32_MIN, INT32_MIN, INT32_MAX};
    default: return {15.0, -8, -8, 7};
  }
}

struct Reference {
  double scale;
  int64_t zero_point;
};

// For Uint8 over -1 to 1 the scale is 2 / 255, min / scale is -127.5, std::round takes it away
// from zero to -128, and the zero point is 0 + 128 = 128. Int8 starts from -128 and gets 0.
Reference reference(K kind, QuantizationParameter p) {
  const Levels l = levels_of(kind);
  // Equal ends would make the scale zero and the quotient below infinite or NaN, which cannot be
  // cast to an integer. Ends such as 2 and 2 get this answer as well, although the code under test
  // panics on them.
  if (p.min == p.max) return {0x1p-52, 0};
  const double scale = (p.max - p.min) / l.d;
  return {scale, l.off - static_cast<int64_t>(std::round(p.min / scale))};
}

// The difference needs 64 bits: for Int32, INT32_MAX less a zero point of INT32_MIN is 2^32 - 1.
double reference_dequantize(K kind, QuantizationParameter p, int64_t q) {
  const Reference r = reference(kind, p);
  return static_cast<double>(q - r.zero_point) * r.scale;
}

int64_t reference_quantize(K kind, QuantizationParameter p, double x) {
  const Levels l = levels_of(kind);
  // Infinities go straight to the ends because the saturating sum may stop short. For Int32 over 0
  // to 1 the zero point is -2^31, and -2^31 + (2^31 - 1) is -1, not INT32_MAX.
  if (x == kInf) return l.high;
  if (x == -kInf) return l.low;
  const Reference r = reference(kind, p);
  // The quotient saturates to 32 bits, and so does its sum with the zero point.
  const double rounded = std::isnan(x) ? 0.0 : std::clamp(std::round(x / r.scale), -0x1p31, 0x1p31 - 1);
  const int64_t sum = std::clamp<int64_t>(r.zero_point + static_cast<int64_t>(rounded), INT32_MIN, INT32_MAX);
  return std::clamp(sum, l.low, l.high);
}

// The stored integers in the kind's buffer form.
std::vector<uint8_t> encode(K kind, const std::vector<int64_t>& stored) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The unsigned conversion gives negative values their two's complement bits, so the shifts and
    // masks below keep the right ones: -8 becomes the nibble 0x8.
    const auto value = static_cast<uint64_t>(stored[i]);
    if (kind == K::Int32) {
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(value >> (8 * b)));
    } else if (kind == K::Int4) {
      // The first value of a pair takes the low nibble, so {1, 2} gives 0x21. An even index opens
      // the byte that back() then finds for the odd one; an odd count leaves the last high nibble
      // zero.
      if (i % 2 == 0)
        bytes.push_back(static_cast<uint8_t>(value & 0xF));
      else
        bytes.back() = static_cast<uint8_t>(bytes.back() | ((value & 0xF) << 4));
    } else {
      bytes.push_back(static_cast<uint8_t>(value));
    }
  }
  return bytes;
}

// --- dequantize and quantize -----------------------------------------------------------------

TEST(TensorDequantize, EveryQuantizedKindMatchesTheReferencePerTensorAndPerAxis) {
  const std::vector<K> kinds = {K::Uint8, K::Int8, K::Int32, K::Int4Decoded, K::Int4};
  const std::vector<QuantizationParameter> rows = {{-1.0, 1.5}, {-0.25, 4.0}};
  const std::vector<double> reals = {1.0, -1.0, 0.3, 3.99, -0.26, 0.0, kInf, -kInf, std::nan("")};
  for (const K kind : kinds) {
    const Levels l = levels_of(kind);
    // Stored values of a 2 x 3 tensor: the two ends of the range and values between.
    const std::vector<int64_t> stored = {l.low, l.high, 0, 1, l.low + 3, l.high - 2};
    for (const bool per_axis : {false, true}) {
      const QuantizationInfo info = per_axis ? QuantizationInfo{rows, {AxisIndex{0}}} : QuantizationInfo{{rows[0]}, {}};
      // Elements are numbered row by row, so element / 3 is the index on axis 0: elements 0 to 2
      // use rows[0], 3 to 5 use rows[1].
      const auto parameter = [&](std::size_t element) { return per_axis ? rows[element / 3] : rows[0]; };
      const std::string label = fmt::format("{} {}", variant_name(kind), per_axis ? "per axis" : "per tensor");
      const TensorLike tensor = tensor_on(unlabeled({2, 3}), ElementType(kind, info), encode(kind, stored));

      const base::NdArray<double> values = to_dequantized_array(tensor).value();
      ASSERT_EQ(values.size(), 6U) << label;
      for (std::size_t i = 0; i < 6; ++i) {
        // Doubles are compared exactly, so the order of operations counts: an algebraically equal
        // form that rounds differently from the reference would fail.
        EXPECT_EQ(values.elements()[i], reference_dequantize(kind, parameter(i), stored[i])) << label << " " << i;
      }

      // Storing: the reals of each row quantized by that row's parameter.
      TensorLike target = tensor;
      std::vector<double> row_major;
      // Per tensor this picks 1.0, 0.0, -1.0, inf, 0.3, -inf. Per axis the shift by one picks
      // -1.0, inf, 0.3, -inf, 3.99, NaN, so NaN is met in that pass alone.
      for (std::size_t i = 0; i < 6; ++i) row_major.push_back(reals[(i * 5 + (per_axis ? 1 : 0)) % reals.size()]);
      ASSERT_TRUE(from_dequantized_array(target, array_of<double>({2, 3}, row_major).view())) << label;
      std::vector<int64_t> expected;
      for (std::size_t i = 0; i < 6; ++i) expected.push_back(reference_quantize(kind, parameter(i), row_major[i]));
      EXPECT_EQ(bytes_of(target.buffer), encode(kind, expected)) << label;
      EXPECT_EQ(target.element_type, tensor.element_type) << label;
    }
  }
}

TEST(TensorDequantize, EdgesOfTheQuantizationRule) {
  const QuantizationInfo unit{{{-1.0, 1.0}}, {}};
  TensorLike uint8 = tensor_on(unlabeled({2}), ElementType(K::Uint8, unit), {128, 255});
  EXPECT_EQ(to_dequantized_array(uint8).value().elements()[0], 0.0);
  EXPECT_EQ(to_dequantized_array(uint8).value().elements()[1], 127 * (2.0 / 255));
  // 1.0 is about 127.5 steps above the zero point 128 and is clamped to 255, while NaN is stored
  // as the zero point. The array has four values and the shape two; the buffer follows the array.
  ASSERT_TRUE(from_dequantized_array(uint8, array_of<double>({4}, {1.0, kInf, -kInf, std::nan("")}).view()));
  EXPECT_EQ(bytes_of(uint8.buffer), (std::vector<uint8_t>{255, 255, 0, 128}));

  TensorLike zero = tensor_on(unlabeled({1}), ElementType(K::Int8, QuantizationInfo{{{0.0, 0.0}}, {}}), {3});
  EXPECT_EQ(to_dequantized_array(zero).value().elements()[0], 3 * 0x1p-52);
  const TensorLike flat = tensor_on(unlabeled({1}), ElementType(K::Int8, QuantizationInfo{{{2.0, 2.0}}, {}}), {3});
  EXPECT_EQ(panic_message([&] { (void)to_dequantized_array(flat); }), "zero point is infinite when max == min != 0");
  // A range from 0 puts the Int32 zero point at -2^31: the top stored value lies 2^32 - 1 above it.
  const int32_t ends[] = {INT32_MAX, 0, INT32_MIN};
  TensorLike from_zero(unlabeled({3}), ElementType(K::Int32, QuantizationInfo{{{0.0, 1.0}}, {}}));
  from_zero.buffer = IrBuffer::from_slice(std::span<const int32_t>(ends));
  const base::NdArray<double> reals = to_dequantized_array(from_zero).value();
  EXPECT_DOUBLE_EQ(reals.elements()[0], 1.0);
  // Stored 0 lies 2^31 steps above the zero point, and 2^31 / (2^32 - 1) is about 1.2e-10 over one
  // half, hence the tolerance. The cast to Float32 below rounds that excess away.
  EXPECT_NEAR(reals.elements()[1], 0.5, 1e-9);
  EXPECT_EQ(reals.elements()[2], 0.0);
  ASSERT_TRUE(cast_to(from_zero, K::Float32));
  EXPECT_EQ(elements_of<float>(from_zero.buffer), (std::vector<float>{1.0F, 0.5F, 0.0F}));
  // Here min is 2^32 - 1 steps from zero, so the zero point would be -2^31 - (2^32 - 1), far below
  // INT32_MIN.
  const TensorLike int32 =
      tensor_on(unlabeled({1}), ElementType(K::Int32, QuantizationInfo{{{1.0, 2.0}}, {}}), {0, 0, 0, 0});
  EXPECT_EQ(panic_message([&] { (void)to_dequantized_array(int32); }),
            "zero point of (m:1, M:2) overflows for i32 type");
  const TensorLike pairs = tensor_on(unlabeled({1}), ElementType(K::DoubleInt4, unit), {0});
  EXPECT_EQ(panic_message([&] { (void)to_dequantized_array(pairs); }), "not implemented");
  const TensorLike raw = tensor_on(unlabeled({1}), K::RawInt8, {0});
  EXPECT_EQ(panic_message([&] { (void)to_dequantized_array(raw); }), "internal error: entered unreachable code");

  // Packed Int4 keeps its storage: five values in three bytes.
  TensorLike int4 = tensor_on(unlabeled({5}), ElementType(K::Int4, QuantizationInfo{{{-8.0, 7.0}}, {}}), {0, 0, 0});
  ASSERT_TRUE(from_dequantized_array(int4, array_of<double>({5}, {1, 2, 3, 4, -8}).view()));
  EXPECT_EQ(bytes_of(int4.buffer), (std::vector<uint8_t>{0x21, 0x43, 0x08}));
  EXPECT_EQ(to_accumulation_array(int4).value().elements()[4], -8);
}

TEST(TensorDequantize, ReadsOnlyTheAddressedElementsOfAStridedLayout) {
  std::vector<uint8_t> bytes;
  for (const float value : {1.0f, 2.0f, -7.0f, 3.0f, 4.0f, -7.0f}) {
    const auto bits = std::bit_cast<uint32_t>(value);
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(bits >> (8 * b)));
  }
  // Strides 3 and 1 address slots 0, 1, 3 and 4. The -7 values fill slots 2 and 5, so one in the
  // result means the strides were ignored.
  const TensorLike tensor = tensor_on(strided({{2, 3}, {2, 1}}), K::Float32, bytes);
  const base::NdArray<double> values = to_dequantized_array(tensor).value();
  EXPECT_EQ(std::vector<double>(values.elements().begin(), values.elements().end()), (std::vector<double>{1, 2, 3, 4}));
}

TEST(TensorDequantize, StridedSpan) {
  // The span is one past the furthest slot: 1 * 4 + 2 * 1 + 1 = 7. Missing strides count as dense,
  // and a layout without axes still holds one element.
  EXPECT_EQ(strided_span({{2, 3}, {4, 1}}), 7U);
  EXPECT_EQ(strided_span({{0, 3}, {4, 1}}), 0U);
  EXPECT_EQ(strided_span({{2, 3}, {}}), 6U);
  EXPECT_EQ(strided_span({{}, {}}), 1U);
}

// --- casts -------------------------------------------------------------------------------------

TEST(TensorCast, KeepsTheRealRange) {
  const QuantizationInfo unit{{{-1.0, 1.0}}, {}};
  // Float32 has no range to carry over, so a tensor without data takes an unbounded range instead
  // of the one asked for. With data present, as in the last case of this test, the same cast fails
  // and the type stays.
  TensorLike empty(unlabeled({2}), K::Float32);
  ASSERT_TRUE(cast_to(empty, ElementType(K::Int8, unit)));
  EXPECT_EQ(empty.element_type, ElementType(K::Int8, QuantizationInfo{{{-kInf, kInf}}, {}}));

  TensorLike int8 = tensor_on(unlabeled({3}), ElementType(K::Int8, unit), {0x81, 0, 127});
  TensorLike to_float = int8;
  ASSERT_TRUE(cast_to(to_float, K::Float32));
  EXPECT_EQ(to_float.element_type, ElementType(K::Float32));
  EXPECT_EQ(to_float.view<float>().value().get({2}), static_cast<float>(127 * (2.0 / 255)));
  // The requested range 0 to 9 is dropped in favour of the source's -1 to 1. The zero point moves
  // from 0 to 128, so 0x81, which is -127, becomes 1.
  ASSERT_TRUE(cast_to(int8, ElementType(K::Uint8, QuantizationInfo{{{0.0, 9.0}}, {}})));
  EXPECT_EQ(int8.element_type, ElementType(K::Uint8, unit));
  EXPECT_EQ(bytes_of(int8.buffer), (std::vector<uint8_t>{1, 128, 255}));

  TensorLike raw = tensor_on(unlabeled({2}), K::RawInt8, {0x80, 5});
  ASSERT_TRUE(cast_to(raw, ElementType(K::Int8, unit)));
  EXPECT_EQ(raw.element_type, ElementType(K::Int8, QuantizationInfo{{{-128.0, 127.0}}, {}}));
  EXPECT_EQ(bytes_of(raw.buffer), (std::vector<uint8_t>{0x80, 5}));

  TensorLike data = tensor_on(unlabeled({1}), K::Float32, {0, 0, 0, 0});
  EXPECT_FALSE(cast_to(data, ElementType(K::Int8, unit)));
  EXPECT_EQ(data.element_type, ElementType(K::Float32));
}

TEST(TensorCast, RawTargets) {
  TensorLike flags = tensor_on(unlabeled({3}), K::Bool, {1, 0, 1});
  ASSERT_TRUE(cast_to(flags, K::RawInt32));
  EXPECT_EQ(bytes_of(flags.buffer), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));

  // Both ranges give zero point 0, so two parameters are accepted. In the next case 0 to 2 gives
  // -128, and the differing zero points are an error.
  TensorLike shared = tensor_on(unlabeled({2}), ElementType(K::Int8, QuantizationInfo{{{-1, 1}, {-2, 2}}, {}}), {5, 6});
  ASSERT_TRUE(cast_to(shared, K::RawInt9));
  EXPECT_EQ(bytes_of(shared.buffer), (std::vector<uint8_t>{5, 0, 6, 0}));
  TensorLike mixed = tensor_on(unlabeled({2}), ElementType(K::Int8, QuantizationInfo{{{-1, 1}, {0, 2}}, {}}), {5, 6});
  EXPECT_EQ(outcome(cast_to(mixed, K::RawInt9)), "multi-zeropoints not supported");
  // The raw value is the stored one less the zero point -128: -128 becomes 0 and 127 becomes 255,
  // written as two bytes with the low one first.
  TensorLike offset = tensor_on(unlabeled({2}), ElementType(K::Int8, QuantizationInfo{{{0, 2}}, {}}), {0x80, 127});
  ASSERT_TRUE(cast_to(offset, K::RawInt9));
  EXPECT_EQ(bytes_of(offset.buffer), (std::vector<uint8_t>{0, 0, 255, 0}));

  TensorLike f32 = tensor_on(unlabeled({1}), K::Float32, {0, 0, 0, 0});
  EXPECT_EQ(outcome(cast_to(f32, K::RawInt32)), "not supported yet (f32, raw_i32)");
}

}  // namespace
}  // namespace npu_ir_common
