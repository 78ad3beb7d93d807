// LowLevelTypecast: the narrowings against their rules on chosen and random values, the
// widenings into the working types, shared data for equal types, and the pairs it refuses.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "npu-executor-common/tests/dispatch_outcome.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::ElementType;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using K = npu_ir_common::ElementKind;

// The source gets two zero 32-bit words whatever `from` is, so this helper suits pairs whose
// outcome is settled by their types and not by their data.
std::string outcome_of(ElementType from, ElementType to) {
  const TensorLikeMap map = map_of({tensor<uint32_t>(dims({2}), from, {0, 0}), TensorLike(dims({2}), std::move(to))});
  return outcome(npu_ir::op::LowLevelTypecast{TensorIndex{0}, TensorIndex{1}}, map);
}

// The input values of the type `from` cast to `to`, read back as Out.
template <class Out, class In>
std::vector<Out> cast(const npu_ir_common::Shape& shape, ElementType from, std::vector<In> values, ElementType to) {
  // The output is laid out densely from the sizes of `shape`, so strides or packing in `shape`
  // affect the input side alone.
  const TensorLikeMap map = map_of(
      {tensor<In>(shape, std::move(from), std::move(values)), TensorLike(dims({shape.to_sizes()}), std::move(to))});
  // The bytes are read as Out with no further conversion, so Out has to match the stored width of
  // `to`: uint16_t for bf16 codes, uint32_t to see the exact bits of an f32.
  return values_of<Out>(calculate_inner(npu_ir::op::LowLevelTypecast{TensorIndex{0}, TensorIndex{1}}, map).value());
}

// This overload gives the input one dimension with an element per value. It does not fit packed
// types, where one byte holds two elements; the RawInt4 case passes its shape explicitly for that
// reason.
template <class Out, class In>
std::vector<Out> cast(ElementType from, std::vector<In> values, ElementType to) {
  // The size is read before the call because `values` is moved from within the same argument list.
  const uint64_t count = values.size();
  return cast<Out>(dims({count}), std::move(from), std::move(values), std::move(to));
}

// f32 to bf16: subnormals to signed zeros, NaN 0x7FC0, else the upper half to nearest even.
uint16_t cast_unit_bf16_reference(uint32_t word) {
  const uint32_t exponent = word >> 23 & 0xFF, mantissa = word & 0x7FFFFF;
  // The sign alone survives, so 0x80000001 gives 0x8000. A true zero has no mantissa bits and
  // falls through to the last line, which keeps its sign as well.
  if (exponent == 0 && mantissa != 0) return static_cast<uint16_t>(word >> 16 & 0x8000);
  // Sign and payload of the NaN are dropped: 0xFFC10000 also gives 0x7FC0. Infinity has a zero
  // mantissa and passes on to the rounding, which leaves it unchanged.
  if (exponent == 0xFF && mantissa != 0) return 0x7FC0;
  // Bit 15 is worth half of the last kept bit, the 15 bits below it tell whether the value lies
  // above the half, and bit 16 is the last kept bit that decides a tie. 0x3F808000 is a tie on an
  // even value and stays 0x3F80; 0x3F818000 is a tie on an odd one and becomes 0x3F82.
  const bool up = (word & 0x8000) != 0 && ((word & 0x7FFF) != 0 || (word & 0x10000) != 0);
  // The carry may run into the exponent, which is intended: the largest f32, 0x7F7FFFFF, becomes
  // 0x7F80, infinity.
  return static_cast<uint16_t>((word >> 16) + (up ? 1 : 0));
}

TEST(LowLevelTypecast, NarrowsByTheCastUnitsRules) {
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(cast<uint16_t>(K::Float32,
                           std::vector<float>{1.0f, 1.00390625f, 1.01171875f, tiny, -tiny, std::nanf(""),
                                              std::numeric_limits<float>::max(), -inf},
                           K::Bfloat16),
            (std::vector<uint16_t>{0x3F80, 0x3F80, 0x3F82, 0x0000, 0x8000, 0x7FC0, 0x7F80, 0xFF80}));
  // 65520 lies halfway between 65504, the largest finite f16, and 65536; the tie goes to the even
  // side, which is infinity, 0x7C00.
  EXPECT_EQ(cast<uint16_t>(K::Float32, std::vector<float>{1.0f, 65520.0f, -inf}, K::Float16),
            (std::vector<uint16_t>{0x3C00, 0x7C00, 0xFC00}));
  // This format has no infinity, so overflow and infinity both saturate at 448, code 0x7E, with
  // the sign kept.
  EXPECT_EQ(cast<uint8_t>(K::Float32, std::vector<float>{1000.0f, -1000.0f, inf, 1.0f}, K::Float8e4m3),
            (std::vector<uint8_t>{0x7E, 0xFE, 0x7E, 0x38}));
  // This format does have infinities, so 1e6 overflows to 0x7C instead of stopping at the largest
  // finite code.
  EXPECT_EQ(cast<uint8_t>(K::Float32, std::vector<float>{inf, -inf, 1e6f, 1.0f}, K::Float8e5m2),
            (std::vector<uint8_t>{0x7C, 0xFC, 0x7C, 0x3C}));
  // Integers wrap by keeping their low bits rather than saturating: 300 - 256 = 44, 128 becomes
  // -128 and -129 becomes 127.
  EXPECT_EQ(cast<int8_t>(K::RawInt32, std::vector<int32_t>{300, -1, 128, -129}, K::RawInt8),
            (std::vector<int8_t>{44, -1, -128, 127}));
  // The same wrapping at 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(cast<int16_t>(K::RawInt32, std::vector<int32_t>{70000, -1, 32768}, K::RawInt16),
            (std::vector<int16_t>{4464, -1, -32768}));
}

// Random words, stored transposed: the elements are taken in logical order.
TEST(LowLevelTypecast, RandomFloatsNarrowInLogicalOrder) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 random(30);
  std::vector<uint32_t> stored(12 * 40);
  for (uint32_t& word : stored) word = static_cast<uint32_t>(random());
  // Each pair is a size and a stride, so element (i, j) is stored at i + 12 * j while the dense
  // result has it at i * 40 + j. Element (1, 2), for instance, is read from stored[25] and
  // expected in result[42].
  const std::vector<uint16_t> result = cast<uint16_t>(strided({{12, 1}, {40, 12}}), K::Float32, stored, K::Bfloat16);
  ASSERT_EQ(result.size(), stored.size());
  for (uint64_t i = 0; i < 12; ++i)
    for (uint64_t j = 0; j < 40; ++j)
      EXPECT_EQ(result[i * 40 + j], cast_unit_bf16_reference(stored[j * 12 + i])) << i << " " << j;
}

TEST(LowLevelTypecast, WidensTheWholeBufferIntoTheWorkingType) {
  // Results are compared as bits because a NaN compares unequal to itself. The bf16 subnormals
  // 0x0001 and 0x8001 become signed zeros, and the negative NaN 0xFFC1 becomes the plain
  // 0x7FC00000.
  EXPECT_EQ(cast<uint32_t>(K::Bfloat16, std::vector<uint16_t>{0x3F80, 0x0001, 0x8001, 0xFFC1, 0xC040}, K::Float32),
            (std::vector<uint32_t>{0x3F800000, 0x00000000, 0x80000000, 0x7FC00000, 0xC0400000}));
  // Unlike bf16, an f16 subnormal keeps its value: 0x0001 widens to 2^-24.
  EXPECT_EQ(cast<uint32_t>(K::Float16, std::vector<uint16_t>{0x3C00, 0xFC00, 0x0001}, K::Float32),
            (std::vector<uint32_t>{0x3F800000, 0xFF800000, bits(0x1p-24f)}));
  EXPECT_EQ(cast<uint32_t>(K::Float8e4m3, std::vector<uint8_t>{0x38, 0xFE, 0x7F}, K::Float32),
            (std::vector<uint32_t>{bits(1.0f), bits(-448.0f), 0x7FC00000}));
  EXPECT_EQ(cast<int32_t>(K::RawInt8, std::vector<int8_t>{-128, 127, -1}, K::RawInt32),
            (std::vector<int32_t>{-128, 127, -1}));
  EXPECT_EQ(cast<int32_t>(K::RawUint8, std::vector<uint8_t>{255, 0}, K::RawInt32), (std::vector<int32_t>{255, 0}));
  EXPECT_EQ(cast<int32_t>(K::RawInt16, std::vector<int16_t>{-32768, 5}, K::RawInt32),
            (std::vector<int32_t>{-32768, 5}));
  // Two bytes hold four elements, low half first: 0x8F gives 0xF = -1 and then 0x8 = -8, and 0x17
  // gives 7 and then 1.
  EXPECT_EQ(cast<int32_t>(dims({4}), K::RawInt4, std::vector<uint8_t>{0x8F, 0x17}, K::RawInt32),
            (std::vector<int32_t>{-1, -8, 7, 1}));
  // Widening subtracts the zero point and leaves the scale out: 3 - 3 = 0, -128 - 3 = -131, 127 -
  // 3 = 124.
  const ElementType int8 = ElementType::int8_with_zero_point_and_scale(3, 0.5).value();
  EXPECT_EQ(cast<int32_t>(int8, std::vector<int8_t>{3, -128, 127}, K::RawInt32), (std::vector<int32_t>{0, -131, 124}));
}

TEST(LowLevelTypecast, EqualTypesShareOtherPairsAreRefused) {
  const TensorLikeMap map = map_of({tensor<float>(dims({2}), K::Float32, {1, 2}), TensorLike(dims({2}), K::Float32)});
  // Equal data pointers prove that the buffer is shared; comparing values would also accept a
  // copy.
  EXPECT_EQ(
      calculate_inner(npu_ir::op::LowLevelTypecast{TensorIndex{0}, TensorIndex{1}}, map).value().as_slice().data(),
      map.index(TensorIndex{0}).buffer.as_slice().data());
  EXPECT_EQ(outcome(npu_ir::op::LowLevelTypecast{TensorIndex{0}, TensorIndex{2}}, map), "no tensor exists for 2");
  // The printed quantization of a 32-bit integer type of scale 1.
  const std::string i32_text = "(axes: [], <(m:-2147483648, M:2147483647) x 1>)\n(s: 1, o: 0) x 1";
  // Two refusals are told apart by their wording: pairs reported as unsupported, and pairs with a
  // quantized i32 reported as not yet implemented. The i32 type prints its quantization on further
  // lines, hence the line break inside the expected text.
  const struct {
    ElementType from, to;
    std::string outcome;
  } cases[] = {
      {K::Float32, K::RawInt8, "unsupported conversion: f32 to raw_i8"},
      {K::Bfloat16, K::Float16, "unsupported conversion: bf16 to f16"},
      {K::RawInt8, K::Float32, "unsupported conversion: raw_i8 to f32"},
      {K::Float16, K::RawInt32, "unsupported conversion: f16 to raw_i32"},
      {K::Float32, ElementType::int32_with_scale(1).value(),
       "not yet implemented: LowLevelTypecast: f32 to i32\n" + i32_text},
      {ElementType::int32_with_scale(1).value(), K::RawInt8,
       "not yet implemented: LowLevelTypecast: i32\n" + i32_text + " to raw_i8"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.from, c.to), c.outcome);
}

TEST(LowLevelTypecast, AnInt32OfZeroPointZeroIsItsOwnEvaluationValue) {
  // Into RawInt32 it is shared as it is; another zero point, or any other output, stays refused.
  const TensorLikeMap map =
      map_of({tensor<int32_t>(dims({2}), ElementType::int32_with_scale(0.5).value(), {-7, 2147483647}),
              TensorLike(dims({2}), K::RawInt32)});
  const auto shared = calculate_inner(npu_ir::op::LowLevelTypecast{TensorIndex{0}, TensorIndex{1}}, map).value();
  EXPECT_EQ(shared.as_slice().data(), map.index(TensorIndex{0}).buffer.as_slice().data());
  // The raw values come through without the scale of 0.5 being applied, up to the largest int32.
  EXPECT_EQ(values_of<int32_t>(shared), (std::vector<int32_t>{-7, 2147483647}));
  // The range from -1 to 2 is not symmetric about zero, which gives this type a zero point other
  // than zero.
  const ElementType offset(K::Int32, {{{-1.0, 2.0}}, {}});
  // The comparison stops after 41 characters, just inside the type's name, so the printed
  // quantization that follows is not pinned down.
  EXPECT_EQ(outcome_of(offset, K::RawInt32).substr(0, 41), "not yet implemented: LowLevelTypecast: i3");
}

TEST(LowLevelTypecast, AnInt8WithoutAZeroPointIsTheOperatorsError) {
  // Minimum and maximum are both 0.5, an empty range away from zero, from which no zero point can
  // be derived. The type can still be built; the error appears when the cast is calculated.
  const ElementType flat(K::Int8, {{{0.5, 0.5}}, {}});
  const TensorLikeMap map = map_of({tensor<int8_t>(dims({2}), flat, {1, 2}), TensorLike(dims({2}), K::RawInt32)});
  EXPECT_EQ(outcome(npu_ir::op::LowLevelTypecast{TensorIndex{0}, TensorIndex{1}}, map),
            "zero point is infinite when max == min != 0");
}

}  // namespace
}  // namespace npu_executor_common
