// The Cast kernel: the rounding, saturation and NaN rules of each conversion, an audit of all
// 441 pairs of element kinds, the shortcut for equal types, the quantization gate, 4-bit inputs
// and outputs, the pairing of elements across shapes, the failures, and the f32 -> bf16
// narrowing against a scalar reference on every length, step and number of threads, its vector
// lanes alone too.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "kernel_tensors.h"
#include "npu-executor-common/elementwise/internal/bf16_lanes.h"
#include "npu-executor-common/internal/zip.h"
#include "npu-executor-common/kernels/cast.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {
namespace {

using base::testing::panic_message;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using testing::dims;
using testing::map_of;
using testing::strided;
using testing::tensor;
using testing::values_of;
using K = ElementKind;

uint64_t f32_pattern(float value) { return std::bit_cast<uint32_t>(value); }
uint64_t f64_pattern(double value) { return std::bit_cast<uint64_t>(value); }
uint64_t pattern(int64_t value) { return static_cast<uint64_t>(value); }

// The quantization that makes a quantized kind convert as its stored integers.
ElementType identity(K kind) {
  const auto& info = npu_ir_common::kind_info(kind);
  if (!info.quantized) return kind;
  return ElementType(kind,
                     QuantizationInfo{{{static_cast<double>(info.code_min), static_cast<double>(info.code_max)}}, {}});
}

size_t storage_bytes(K kind) { return std::max<size_t>(1, npu_ir_common::kind_info(kind).storage_bits / 8); }

// One element of `type` holding the low bytes of `bits`.
TensorLike element(const ElementType& type, uint64_t bits) {
  std::vector<uint8_t> bytes(storage_bytes(type.kind()));
  std::memcpy(bytes.data(), &bits, bytes.size());
  return tensor<uint8_t>(dims({1}), type, bytes);
}

uint64_t cast_element(const ElementType& from, const ElementType& to, uint64_t bits) {
  const IrBuffer result = cast_into(element(from, bits), TensorLike(dims({1}), to)).value();
  uint64_t out = 0;
  std::memcpy(&out, result.as_slice().data(), std::min<size_t>(8, result.len()));
  return out;
}

TEST(Cast, ElementRules) {
  struct Case {
    ElementType from;
    ElementType to;
    uint64_t input;
    uint64_t expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      // bf16: nearest even, saturating at the largest finite, subnormals to signed zero.
      {K::Float32, K::Bfloat16, f32_pattern(3.4e38F), 0x7F7F},
      {K::Float32, K::Bfloat16, f32_pattern(inf), 0x7F80},
      {K::Float32, K::Bfloat16, f32_pattern(-nan), 0x7FC0},
      {K::Float32, K::Bfloat16, f32_pattern(1.00390625F), 0x3F80},
      {K::Float32, K::Bfloat16, f32_pattern(1.01171875F), 0x3F82},
      {K::Float32, K::Bfloat16, f32_pattern(1.0e-39F), 0x0000},
      {K::Float32, K::Bfloat16, f32_pattern(-1.0e-39F), 0x8000},
      {K::Float64, K::Bfloat16, f64_pattern(1.0 + 0x1p-8 + 0x1p-30), 0x3F80},
      {K::RawInt64, K::Bfloat16, pattern((int64_t{1} << 40) + 1), 0x5380},
      {K::Bfloat16, K::Float32, 0x0001, f32_pattern(0.0F)},
      {K::Bfloat16, K::Float32, 0x8001, f32_pattern(-0.0F)},
      {K::Bfloat16, K::Float32, 0xFFC1, 0x7FC00000},
      {K::Bfloat16, K::Float64, 0x3FC0, f64_pattern(1.5)},
      {K::Bfloat16, K::Bool, 0x0001, 1},
      {K::Bfloat16, K::Bool, 0x8000, 0},
      {K::Float16, K::Bool, 0x0001, 1},
      {K::Float16, K::Float32, 0x7C01, 0x7FC00000},
      {K::Float32, K::Float16, f32_pattern(nan), 0x7E00},
      {K::Float32, K::Float8e4m3, f32_pattern(1000.0F), 0x7E},
      {K::Float32, K::Float8e4m3, f32_pattern(nan), 0x7F},
      {K::Float32, K::Float8e5m2, f32_pattern(1.0e6F), 0x7C},
      {K::Float8e4m3, K::Bool, 0x80, 0},
      {K::Float8e4m3, K::Bool, 0x7F, 1},
      {K::Float8e5m2, K::Float32, 0x7C, f32_pattern(inf)},
      // Truncation toward zero, saturating; NaN gives 0.
      {K::Float32, K::RawInt8, f32_pattern(-129.7F), 0x80},
      {K::Float32, K::RawInt8, f32_pattern(127.9F), 127},
      {K::Float32, K::RawInt8, f32_pattern(-0.9F), 0},
      {K::Float32, K::RawInt8, f32_pattern(nan), 0},
      {K::Float32, K::RawInt32, f32_pattern(-3.0e9F), pattern(INT32_MIN) & 0xFFFFFFFF},
      {K::Float64, K::RawInt32, f64_pattern(3.0e10), 0x7FFFFFFF},
      {K::Float32, K::Bool, f32_pattern(nan), 1},
      {K::Float32, K::Bool, f32_pattern(-0.0F), 0},
      // Wrapping to the target's bits, sign-extended into its storage.
      {K::RawInt32, K::RawInt8, 300, 44},
      {K::RawInt32, K::RawInt9, 255, 255},
      {K::RawInt32, K::RawInt9, 256, 0xFF00},
      {K::RawInt32, K::RawInt5, 17, 0xF1},
      {K::RawInt32, K::RawInt16, 40000, 0x9C40},
      {K::RawInt64, K::RawInt32, (uint64_t{1} << 40) + 5, 5},
      {K::RawInt8, K::RawInt9, 0x80, 0xFF80},
      {K::RawInt9, K::RawInt32, 0xFF00, 0xFFFFFF00},
      {K::RawInt32, K::Bool, 0x100, 1},
      // Bool gives its stored byte to the integers, and 1.0 for any byte but 0 to the floats.
      {K::Bool, K::RawInt32, 2, 2},
      {K::Bool, identity(K::Int32), 255, 255},
      {K::Bool, K::Float32, 2, f32_pattern(1.0F)},
      {K::Bool, K::Bfloat16, 1, 0x3F80},
      // Identity-quantized kinds convert as their raw counterparts.
      {identity(K::Int8), K::Float32, 0xFB, f32_pattern(-5.0F)},
      {K::Float32, identity(K::Int8), f32_pattern(-200.5F), 0x80},
      {identity(K::Int4Decoded), K::RawInt32, 0xF9, 0xFFFFFFF9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cast_element(c.from, c.to, c.input), c.expected)
        << fmt::format("{} -> {} of {:#x}", c.from, c.to, c.input);
  }
}

// The pairs of kind groups with a conversion; each kind of a group converts alike.
const std::map<std::string, std::vector<K>> kGroups = {
    {"f32", {K::Float32}},
    {"bf16", {K::Bfloat16}},
    {"f16", {K::Float16}},
    {"e4m3", {K::Float8e4m3}},
    {"e5m2", {K::Float8e5m2}},
    {"f64", {K::Float64}},
    {"bool", {K::Bool}},
    {"i4", {K::RawInt4, K::Int4}},
    {"i5", {K::RawInt5}},
    {"i8", {K::RawInt8, K::Int8}},
    {"i9", {K::RawInt9}},
    {"i16", {K::RawInt16}},
    {"i32", {K::RawInt32, K::Int32}},
    {"i64", {K::RawInt64}},
    {"i4d", {K::Int4Decoded}},
};
const std::set<std::pair<std::string, std::string>> kConverted = {
    {"f32", "bf16"}, {"f32", "f16"},   {"f32", "e4m3"}, {"f32", "e5m2"}, {"f32", "f64"},   {"f32", "bool"},
    {"f32", "i8"},   {"f32", "i32"},   {"bf16", "f32"}, {"bf16", "f64"}, {"bf16", "bool"}, {"f16", "f32"},
    {"f16", "f64"},  {"f16", "bool"},  {"e4m3", "f32"}, {"e4m3", "f64"}, {"e4m3", "bool"}, {"e5m2", "f32"},
    {"e5m2", "f64"}, {"e5m2", "bool"}, {"f64", "f32"},  {"f64", "bf16"}, {"f64", "bool"},  {"f64", "i32"},
    {"bool", "f32"}, {"bool", "bf16"}, {"bool", "i32"}, {"i4", "f32"},   {"i4", "f64"},    {"i4", "i5"},
    {"i4", "i8"},    {"i4", "i32"},    {"i5", "i8"},    {"i5", "i32"},   {"i8", "f32"},    {"i8", "f64"},
    {"i8", "i9"},    {"i8", "i32"},    {"i9", "i16"},   {"i9", "i32"},   {"i32", "f32"},   {"i32", "f64"},
    {"i32", "bool"}, {"i32", "i4"},    {"i32", "i5"},   {"i32", "i8"},   {"i32", "i9"},    {"i32", "i16"},
    {"i32", "i64"},  {"i64", "f32"},   {"i64", "bf16"}, {"i64", "i32"},  {"i4d", "i8"},    {"i4d", "i32"},
};

std::string group_of(K kind) {
  for (const auto& [name, kinds] : kGroups) {
    if (std::ranges::find(kinds, kind) != kinds.end()) return name;
  }
  return "none";
}

TEST(Cast, EveryPairOfKindsConvertsSharesOrStops) {
  size_t pairs = 0;
  size_t converted = 0;
  for (const auto& from : base::reflect::kEnumerators<K>) {
    for (const auto& to : base::reflect::kEnumerators<K>) {
      ++pairs;
      const ElementType from_type = identity(from.value);
      const ElementType to_type = identity(to.value);
      // Two elements of zeros: one byte of packed 4-bit values, a storage unit each otherwise.
      const size_t bytes = npu_ir_common::is_packed_int4(from.value) ? 1 : 2 * storage_bytes(from.value);
      const TensorLike input = tensor<uint8_t>(dims({2}), from_type, std::vector<uint8_t>(bytes, 0));
      const TensorLike output(dims({2}), to_type);
      const std::string label = fmt::format("{} -> {}", from.name, to.name);
      if (from.value == to.value) {
        EXPECT_EQ(cast_into(input, output).value().as_slice().data(), input.buffer.as_slice().data()) << label;
      } else if (kConverted.contains({group_of(from.value), group_of(to.value)})) {
        ++converted;
        const auto result = cast_into(input, output);
        ASSERT_TRUE(result.has_value()) << label << ": " << result.error().message();
        const std::vector<uint8_t> zeros(output.size_in_bytes().value(), 0);
        EXPECT_EQ(values_of<uint8_t>(*result), zeros) << label;
      } else {
        EXPECT_EQ(panic_message([&] { (void)cast_into(input, output); }),
                  fmt::format("not yet implemented: Cast: {} -> {}", from_type, to_type))
            << label;
      }
    }
  }
  EXPECT_EQ(pairs, 441U);
  EXPECT_EQ(converted, 92U);
}

TEST(Cast, EqualTypesShareTheInputsBuffer) {
  const TensorLike input = tensor<float>(dims({4}), K::Float32, {1, 2, 3, 4});
  const IrBuffer shared = cast_into(input, TensorLike(dims({2, 3}), K::Float32)).value();
  EXPECT_EQ(shared.as_slice().data(), input.buffer.as_slice().data());
  EXPECT_EQ(shared.len(), 16U);
  // Also for a quantization the gate would refuse.
  const ElementType scaled(K::Int8, QuantizationInfo{{{-1.0, 1.0}}, {}});
  const TensorLike quantized = tensor<int8_t>(dims({2}), scaled, {1, 2});
  EXPECT_EQ(cast_into(quantized, TensorLike(dims({2}), scaled)).value().as_slice().data(),
            quantized.buffer.as_slice().data());
}

TEST(Cast, QuantizationGateAndRefusals) {
  const ElementType scaled(K::Int8, QuantizationInfo{{{-1.0, 1.0}}, {}});
  const TensorLike f32_input = tensor<float>(dims({1}), K::Float32, {1});
  const TensorLike i8_input = tensor<int8_t>(dims({1}), scaled, {1});
  EXPECT_EQ(cast_into(i8_input, TensorLike(dims({1}), K::Float32)).error().message(),
            fmt::format("cast for quantized input tensor type {:?} is not implemented", base::dbg(scaled)));
  EXPECT_EQ(cast_into(f32_input, TensorLike(dims({1}), scaled)).error().message(),
            fmt::format("cast for quantized output tensor type {:?} is not implemented", base::dbg(scaled)));
  // Two parameters are no identity either: an error, not a stop.
  const ElementType two(K::Int8, QuantizationInfo{{{-128, 127}, {-128, 127}}, {}});
  EXPECT_EQ(cast_into(f32_input, TensorLike(dims({1}), two)).error().message(),
            fmt::format("cast for quantized output tensor type {:?} is not implemented", base::dbg(two)));
  // Kinds of one group are still different types.
  const TensorLike raw = tensor<int8_t>(dims({1}), K::RawInt8, {1});
  EXPECT_EQ(panic_message([&] { (void)cast_into(raw, TensorLike(dims({1}), identity(K::Int8))); }),
            fmt::format("not yet implemented: Cast: raw_i8 -> {}", identity(K::Int8)));
  // A packed input too short for its shape fails before any conversion, and is unpacked before
  // the pair is looked at: also towards a kind it has no conversion to.
  const TensorLike short_packed = tensor<uint8_t>(dims({4}), K::RawInt4, {0x12});
  const std::string unpacking = short_packed.i4_view().error().message();
  for (const K to : {K::RawInt32, K::Bfloat16, K::Int4}) {
    SCOPED_TRACE(fmt::format("{}", identity(to)));
    EXPECT_EQ(cast_into(short_packed, TensorLike(dims({4}), identity(to))).error().message(), unpacking);
  }
  const TensorLike packed = tensor<uint8_t>(dims({2}), K::RawInt4, {0x12});
  EXPECT_EQ(panic_message([&] { (void)cast_into(packed, TensorLike(dims({2}), K::Bfloat16)); }),
            "not yet implemented: Cast: raw_i4 -> bf16");
}

TEST(Cast, ElementsPairInRowMajorOrderOfEachShape) {
  const TensorLike input = tensor<int32_t>(dims({2, 3}), K::RawInt32, {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(values_of<float>(cast_into(input, TensorLike(dims({3, 2}), K::Float32)).value()),
            (std::vector<float>{0, 1, 2, 3, 4, 5}));
  // A transposed input is read in its own row-major order.
  const TensorLike transposed = tensor<int32_t>(strided({{3, 1}, {2, 3}}), K::RawInt32, {0, 1, 2, 3, 4, 5});
  EXPECT_EQ(values_of<int64_t>(cast_into(transposed, TensorLike(dims({6}), K::RawInt64)).value()),
            (std::vector<int64_t>{0, 3, 1, 4, 2, 5}));
  // A transposed Bool input, copied into the output's shape, still gives its stored bytes.
  const TensorLike flags = tensor<uint8_t>(strided({{2, 1}, {2, 2}}), K::Bool, {0, 2, 0x80, 0xFF});
  EXPECT_EQ(values_of<int32_t>(cast_into(flags, TensorLike(dims({4}), K::RawInt32)).value()),
            (std::vector<int32_t>{0, 0x80, 2, 0xFF}));
  EXPECT_EQ(panic_message([&] { (void)cast_into(input, TensorLike(dims({8}), K::Float32)); }),
            "sequences walked in lock-step differ in length: 6 and 8");
  const TensorLike empty = tensor<int32_t>(dims({0}), K::RawInt32, {});
  EXPECT_EQ(cast_into(empty, TensorLike(dims({0, 3}), K::Float64)).value().len(), 0U);
}

TEST(Cast, PackedFourBitValuesInAndOut) {
  // The low half first: 0x9F holds -1 then -7.
  const TensorLike packed = tensor<uint8_t>(dims({2}), K::RawInt4, {0x9F});
  EXPECT_EQ(values_of<int32_t>(cast_into(packed, TensorLike(dims({2}), K::RawInt32)).value()),
            (std::vector<int32_t>{-1, -7}));
  const TensorLike wide = tensor<int32_t>(dims({3}), K::RawInt32, {1, -1, 9});
  EXPECT_EQ(values_of<uint8_t>(cast_into(wide, TensorLike(dims({3}), K::RawInt4)).value()),
            (std::vector<uint8_t>{0xF1, 0x09}));
}

TEST(Cast, EntriesLookUpTheirTensors) {
  const std::vector<TensorLike> list = {tensor<int32_t>(dims({2}), K::RawInt32, {1, 2}),
                                        TensorLike(dims({2}), K::Float32)};
  EXPECT_EQ(values_of<float>(cast_tensor(list, 0, 1).value()), (std::vector<float>{1, 2}));
  EXPECT_EQ(cast_tensor(list, 0, 2).error().message(), "index out of bounds: the len is 2 but the index is 2");
  EXPECT_EQ(cast_tensor({}, 0, 1).error().message(), "index out of bounds: the len is 0 but the index is 0");
  const auto map = map_of(list);
  EXPECT_EQ(values_of<float>(calculate_cast({TensorIndex{0}, TensorIndex{1}}, map).value()),
            (std::vector<float>{1, 2}));
  EXPECT_EQ(calculate_cast({TensorIndex{5}, TensorIndex{6}}, map).error().message(), "no tensor exists for 5");
}

TEST(Cast, OneThreadAndManyWriteTheSameBytes) {
  std::vector<float> values(size_t{1} << 21);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = std::ldexp(static_cast<float>(i % 9973) - 4986.5F, static_cast<int>(i % 61) - 30);
  const TensorLike input = tensor<float>(dims({values.size()}), K::Float32, values);
  const TensorLike output(dims({values.size()}), K::Bfloat16);
  const std::vector<uint16_t> single =
      tbb::task_arena(1).execute([&] { return values_of<uint16_t>(cast_into(input, output).value()); });
  EXPECT_EQ(values_of<uint16_t>(cast_into(input, output).value()), single);
}

// --- the f32 -> bf16 narrowing: vector runs, their tails, strided walks, threads -----------------

// The narrowing as its rule states it, one element at a time: every NaN 0x7FC0, zeros and f32
// subnormals the zero of their sign, infinities kept, nearest with ties to even, a finite value
// beyond the largest finite bf16 saturating there.
uint16_t bf16_reference(uint32_t bits) {
  const auto sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const uint32_t magnitude = bits & 0x7FFFFFFF;
  if (magnitude > 0x7F800000) return 0x7FC0;
  if (magnitude < 0x00800000) return sign;
  if (magnitude == 0x7F800000) return static_cast<uint16_t>(sign | 0x7F80);
  uint32_t upper = magnitude >> 16;
  const uint32_t lower = magnitude & 0xFFFF;
  if (lower > 0x8000 || (lower == 0x8000 && (upper & 1) != 0)) ++upper;
  return static_cast<uint16_t>(sign | std::min<uint32_t>(upper, 0x7F7F));
}

// NaN payloads of both signs, quiet and signalling; the signed zeros and infinities;
// subnormals and the smallest normals; the largest finite values and those that round past them;
// ties with an odd and an even upper half.
const std::vector<uint32_t> kBf16Specials = {0x7F800001, 0x7FBFFFFF, 0x7FC00000, 0x7FC0ABCD, 0x7FFFFFFF, 0xFF800001,
                                             0xFFC00000, 0xFFFFFFFF, 0x00000000, 0x80000000, 0x7F800000, 0xFF800000,
                                             0x00000001, 0x00008000, 0x007FFFFF, 0x80000001, 0x807FFFFF, 0x00800000,
                                             0x80800000, 0x7F7F7FFF, 0x7F7F8000, 0x7F7FFFFF, 0xFF7F8000, 0xFF7FFFFF,
                                             0x3F808000, 0x3F818000, 0x3F808001, 0xBF818000, 0x3F800000, 0x4049FFFF};

std::vector<uint16_t> bf16_expected(const std::vector<uint32_t>& stored, uint64_t first, uint64_t step,
                                    uint64_t count) {
  std::vector<uint16_t> expected;
  for (uint64_t i = 0; i < count; ++i) expected.push_back(bf16_reference(stored[first + i * step]));
  return expected;
}

std::vector<uint16_t> bf16_cast_of(const TensorLike& input, uint64_t count) {
  return values_of<uint16_t>(cast_into(input, TensorLike(dims({count}), K::Bfloat16)).value());
}

TEST(Cast, Bf16NarrowingMatchesTheScalarReferenceAtEveryLengthStartAndStep) {
  // Lengths through several vector widths and every tail of them, starts off the buffer's
  // alignment, and steps that make the input non-contiguous.
  for (const uint64_t step : {1, 2, 3}) {
    for (const uint64_t first : {0, 1, 5}) {
      for (uint64_t count = 0; count <= 133; count += count < 70 ? 1 : 21) {
        std::vector<uint32_t> stored(first + count * step);
        for (size_t i = 0; i < stored.size(); ++i) stored[i] = kBf16Specials[(i + count) % kBf16Specials.size()];
        const TensorLike input = tensor<uint32_t>(
            strided({{count, static_cast<int64_t>(step)}}, static_cast<int64_t>(first)), K::Float32, stored);
        EXPECT_EQ(bf16_cast_of(input, count), bf16_expected(stored, first, step, count))
            << "first " << first << ", step " << step << ", " << count << " elements";
      }
    }
  }
  // A transposed input: its runs are columns of the stored rows, read in the view's order.
  std::vector<uint32_t> stored(13 * 9);
  for (size_t i = 0; i < stored.size(); ++i) {
    stored[i] = kBf16Specials[i % kBf16Specials.size()] ^ static_cast<uint32_t>(i % 3) << 13;
  }
  std::vector<uint16_t> expected;
  for (uint64_t row = 0; row < 9; ++row) {
    for (uint64_t column = 0; column < 13; ++column) expected.push_back(bf16_reference(stored[column * 9 + row]));
  }
  EXPECT_EQ(bf16_cast_of(tensor<uint32_t>(strided({{9, 1}, {13, 9}}), K::Float32, stored), 13 * 9), expected);
}

// Every upper half with the lower halves of an exact value and just below, at and above its
// tie, and the specials, repeated until there are more than `at_least`.
std::vector<uint32_t> bf16_sweep(size_t at_least) {
  std::vector<uint32_t> stored;
  while (stored.size() <= at_least) {
    for (uint32_t upper = 0; upper <= 0xFFFF; ++upper) {
      for (const uint32_t lower : {0x0000U, 0x7FFFU, 0x8000U, 0x8001U}) stored.push_back(upper << 16 | lower);
    }
    stored.insert(stored.end(), kBf16Specials.begin(), kBf16Specials.end());
  }
  return stored;
}

// The vector lanes alone, the form that stores through the caches and the one that streams
// whole lines around them: over the sweep and over runs around the length from which the lanes
// prefetch ahead (1024), each writes the reference's codes for the prefix it reports (all but
// less than a step, or nothing on a processor without them) and nothing after.
TEST(Cast, Bf16LanesWriteTheScalarReferenceCodes) {
  const std::vector<uint32_t> stored = bf16_sweep(1);
  const std::vector<uint16_t> expected = bf16_expected(stored, 0, 1, stored.size());
  const auto* in = reinterpret_cast<const std::byte*>(stored.data());
  for (const auto count : {ptrdiff_t{0}, ptrdiff_t{31}, ptrdiff_t{1023}, ptrdiff_t{1024}, ptrdiff_t{1055},
                           ptrdiff_t{1056}, ptrdiff_t{1087}, ptrdiff_t{5000}, static_cast<ptrdiff_t>(stored.size())}) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(fmt::format("{} elements, {}", count, streamed ? "streamed" : "through the caches"));
      std::vector<uint16_t> room(stored.size() + 64, 0xDEAD);
      const size_t misaligned = reinterpret_cast<uintptr_t>(room.data()) % 64;
      uint16_t* out = room.data() + (64 - misaligned) % 64 / 2;
      auto* bytes = reinterpret_cast<std::byte*>(out);
      const ptrdiff_t done = streamed ? bf16_lanes::narrow_saturating_streamed(bytes, in, count)
                                      : bf16_lanes::narrow_saturating(bytes, in, count);
      zip::end_streaming();
      EXPECT_TRUE(done == 0 || (done <= count && done > count - (streamed ? 32 : 16))) << done;
      for (ptrdiff_t i = 0; i < done; ++i) ASSERT_EQ(out[i], expected[i]) << i << ": " << std::hex << stored[i];
      EXPECT_EQ(out[done], 0xDEAD);
    }
  }
}

TEST(Cast, Bf16NarrowingMatchesTheScalarReferenceOnAnyNumberOfThreads) {
  // The sweep until even every other element is past the size from which the walk is shared
  // among threads, to a length that no grain divides.
  const std::vector<uint32_t> stored = bf16_sweep(size_t{2} << 20);
  const uint64_t count = stored.size();
  const TensorLike dense = tensor<uint32_t>(dims({count}), K::Float32, stored);
  const TensorLike every_other = tensor<uint32_t>(strided({{count / 2, 2}}, 1), K::Float32, stored);
  const std::vector<uint16_t> expected_dense = bf16_expected(stored, 0, 1, count);
  const std::vector<uint16_t> expected_every_other = bf16_expected(stored, 1, 2, count / 2);
  for (const int threads : {1, 3, 8}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      EXPECT_EQ(bf16_cast_of(dense, count), expected_dense) << threads << " threads";
      EXPECT_EQ(bf16_cast_of(every_other, count / 2), expected_every_other) << threads << " threads";
    });
  }
}

}  // namespace
}  // namespace npu_executor_common
