// The concatenation kernel: both paths against an index-by-index reference on random data,
// the joins by value and by stored code, packed 4-bit data, and the refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/testing/panic_message.h"
#include "npu-executor-common/kernels/concatenation.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::ElementType;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::Shape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using K = npu_ir_common::ElementKind;

// "ok", the error's message, or "panic: " and the fatal text.
std::string concatenation_outcome(const std::vector<TensorLike>& inputs, Shape shape, ElementType type, uint8_t axis) {
  std::string text;
  const std::string stop = base::testing::panic_message([&] {
    const auto result = calculate_concatenation(inputs, shape, type, axis);
    text = result ? "ok" : result.error().message();
  });
  return stop == "<no panic>" ? text : "panic: " + stop;
}

template <class T>
std::vector<T> joined(const std::vector<TensorLike>& inputs, Shape shape, ElementType type, uint8_t axis) {
  return values_of<T>(calculate_concatenation(inputs, std::move(shape), std::move(type), axis).value().buffer);
}

// Row-major offset of `index` in `sizes`.
size_t offset_of(const std::vector<size_t>& index, const std::vector<uint64_t>& sizes) {
  size_t offset = 0;
  for (size_t i = 0; i < sizes.size(); ++i) offset = offset * sizes[i] + index[i];
  return offset;
}

// The reference: every output position reads the input whose range along the axis holds it.
template <class T>
std::vector<T> reference(const std::vector<std::vector<T>>& values, const std::vector<std::vector<uint64_t>>& sizes,
                         const std::vector<uint64_t>& out_sizes, size_t axis) {
  std::vector<T> out;
  std::vector<size_t> index(out_sizes.size(), 0);
  uint64_t count = 1;
  for (const uint64_t size : out_sizes) count *= size;
  for (uint64_t flat = 0; flat < count; ++flat) {
    uint64_t rest = flat;
    for (size_t i = out_sizes.size(); i-- > 0;) {
      index[i] = rest % out_sizes[i];
      rest /= out_sizes[i];
    }
    std::vector<size_t> local = index;
    size_t which = 0;
    while (local[axis] >= sizes[which][axis]) local[axis] -= sizes[which++][axis];
    out.push_back(values[which][offset_of(local, sizes[which])]);
  }
  return out;
}

// Random inputs of rank 3 joined along every axis, for a plain, an integer and a bool kind;
// along axis 0 the byte path runs, along the others the typed one. The last input lies
// transposed in memory (a strided layout), which the byte path may not take.
template <class T>
void check_random_joins(K kind, std::mt19937& random) {
  std::uniform_int_distribution<int> size(1, 4);
  std::uniform_int_distribution<int> value(-100, 100);
  for (uint8_t axis = 0; axis < 3; ++axis) {
    for (const bool transposed_last : {false, true}) {
      std::vector<std::vector<T>> values;
      std::vector<std::vector<uint64_t>> sizes;
      std::vector<uint64_t> out_sizes = {static_cast<uint64_t>(size(random)), static_cast<uint64_t>(size(random)),
                                         static_cast<uint64_t>(size(random))};
      out_sizes[axis] = 0;
      std::vector<TensorLike> inputs;
      for (int k = 0; k < 3; ++k) {
        std::vector<uint64_t> s = out_sizes;
        s[axis] = static_cast<uint64_t>(size(random));
        out_sizes[axis] += s[axis];
        std::vector<T> v(s[0] * s[1] * s[2]);
        for (T& each : v) each = static_cast<T>(kind == K::Bool ? value(random) > 0 : value(random));
        if (transposed_last && k == 2) {
          // Stored as [s2][s1][s0]: logical (i, j, l) lies at l * s1 * s0 + j * s0 + i.
          std::vector<T> stored(v.size());
          for (uint64_t i = 0; i < s[0]; ++i)
            for (uint64_t j = 0; j < s[1]; ++j)
              for (uint64_t l = 0; l < s[2]; ++l) stored[(l * s[1] + j) * s[0] + i] = v[(i * s[1] + j) * s[2] + l];
          const auto step = [](uint64_t n) { return static_cast<int64_t>(n); };
          inputs.push_back(
              tensor<T>(strided({{s[0], 1}, {s[1], step(s[0])}, {s[2], step(s[0] * s[1])}}), kind, stored));
        } else {
          inputs.push_back(tensor<T>(dims(s), kind, v));
        }
        values.push_back(std::move(v));
        sizes.push_back(std::move(s));
      }
      EXPECT_EQ(joined<T>(inputs, dims(out_sizes), kind, axis), reference(values, sizes, out_sizes, axis))
          << "axis " << int{axis} << (transposed_last ? ", transposed" : "");
    }
  }
}

TEST(Concatenation, RandomJoinsEqualTheReference) {
  std::mt19937 random(31);
  check_random_joins<float>(K::Float32, random);
  check_random_joins<int64_t>(K::RawInt64, random);
  check_random_joins<uint8_t>(K::Bool, random);
}

// From 2^20 elements on, a join along an inner axis copies bands of outer rows in parallel.
TEST(Concatenation, LargeJoinsAlongInnerAxesEqualTheReference) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> value(-1000, 1000);
  for (const uint8_t axis : {uint8_t{1}, uint8_t{2}}) {
    std::vector<std::vector<float>> values;
    std::vector<std::vector<uint64_t>> sizes;
    std::vector<TensorLike> inputs;
    for (const uint64_t part : {uint64_t{100}, uint64_t{156}}) {
      std::vector<uint64_t> s = {16, 256, 256};
      s[axis] = part;
      std::vector<float> v(s[0] * s[1] * s[2]);
      for (float& each : v) each = static_cast<float>(value(random));
      inputs.push_back(tensor<float>(dims(s), K::Float32, v));
      values.push_back(std::move(v));
      sizes.push_back(std::move(s));
    }
    const std::vector<uint64_t> out_sizes = {16, 256, 256};
    EXPECT_EQ(joined<float>(inputs, dims(out_sizes), K::Float32, axis), reference(values, sizes, out_sizes, axis))
        << "axis " << int{axis};
  }
}

TEST(Concatenation, BytePathLaysBuffersEndToEndTypedPathInterleavesRows) {
  const TensorLike a = tensor<float>(dims({1, 1, 2}), K::Float32, {1, 2});
  const TensorLike b = tensor<float>(dims({1, 1, 4}), K::Float32, {3, 4, 5, 6});
  EXPECT_EQ(joined<float>({a, b}, dims({1, 1, 6}), K::Float32, 2), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  const TensorLike left = tensor<float>(dims({2, 1}), K::Float32, {1, 2});
  const TensorLike right = tensor<float>(dims({2, 2}), K::Float32, {3, 4, 5, 6});
  EXPECT_EQ(joined<float>({left, right}, dims({2, 3}), K::Float32, 1), (std::vector<float>{1, 3, 4, 2, 5, 6}));
  // The byte path reads no shapes: a [3] and a [1] fill a [1, 4] along axis 0 as they lie.
  const TensorLike three = tensor<float>(dims({3}), K::Float32, {7, 8, 9});
  const TensorLike one = tensor<float>(dims({1}), K::Float32, {10});
  EXPECT_EQ(joined<float>({three, one}, dims({1, 4}), K::Float32, 0), (std::vector<float>{7, 8, 9, 10}));
}

// An output stored with gaps (an aligned tail, strides, an offset) or in another order receives
// the joined values at its own positions, even where its outer sizes are 1 and the inputs lie
// densely; an aligned tail after the last element alone is zero.
TEST(Concatenation, WritesThroughTheOutputsLayout) {
  const TensorLike top = tensor<float>(dims({1, 3}), K::Float32, {1, 2, 3});
  const TensorLike bottom = tensor<float>(dims({1, 3}), K::Float32, {4, 5, 6});
  const TensorLike first = tensor<float>(dims({1, 1}), K::Float32, {1});
  const TensorLike rest = tensor<float>(dims({1, 2}), K::Float32, {2, 3});
  const struct {
    std::vector<TensorLike> inputs;
    Shape shape;
    uint8_t axis;
    std::vector<float> stored;
  } cases[] = {
      {{top, bottom}, dims({2, 3}), 0, {1, 2, 3, 4, 5, 6}},
      {{top, bottom}, aligned_rows(2, 3, 4), 0, {1, 2, 3, 0, 4, 5, 6, 0}},
      {{top, bottom}, strided({{2, 5}, {3, 1}}, 1), 0, {0, 1, 2, 3, 0, 0, 4, 5, 6}},
      {{top, bottom}, strided({{2, 3}, {3, 1}}, 2), 0, {0, 0, 1, 2, 3, 4, 5, 6}},
      {{top, bottom}, strided({{2, 1}, {3, 2}}), 0, {1, 4, 2, 5, 3, 6}},
      {{first, rest}, aligned_rows(1, 3, 4), 1, {1, 2, 3, 0}},
  };
  for (const auto& c : cases) {
    const auto result = calculate_concatenation(c.inputs, c.shape, K::Float32, c.axis);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(values_of<float>(result->buffer), c.stored) << fmt::format("{:?}", base::dbg(c.shape));
  }
}

ElementType int8_range(double min, double max) { return ElementType::int8_with_range(min, max).value(); }

TEST(Concatenation, QuantizedBytesJoinByValueInt32ByStoredCode) {
  // Scales 1 and 2 into scale 1 (zero points 0): the second input's codes double.
  const ElementType scale_one = int8_range(-128, 127);
  const ElementType scale_two = int8_range(-256, 254);
  const TensorLike a = tensor<int8_t>(dims({2}), scale_one, {1, -3});
  const TensorLike b = tensor<int8_t>(dims({2}), scale_two, {5, -7});
  EXPECT_EQ(joined<int8_t>({a, b}, dims({4}), scale_one, 0), (std::vector<int8_t>{1, -3, 10, -14}));
  // Int32 inputs of different scales keep their stored integers.
  const TensorLike c = tensor<int32_t>(dims({2}), ElementType::int32_with_scale(0.5).value(), {1, 2});
  const TensorLike d = tensor<int32_t>(dims({1}), ElementType::int32_with_scale(4).value(), {3});
  EXPECT_EQ(joined<int32_t>({c, d}, dims({3}), ElementType::int32_with_scale(1).value(), 0),
            (std::vector<int32_t>{1, 2, 3}));
  // RawUint8 first: a Uint8 input's codes join as they are.
  const ElementType uint8(K::Uint8, QuantizationInfo{{{0.0, 255.0}}, {}});
  const TensorLike raw = tensor<uint8_t>(dims({1, 1}), K::RawUint8, {200});
  const TensorLike coded = tensor<uint8_t>(dims({1, 1}), uint8, {9});
  EXPECT_EQ(joined<uint8_t>({raw, coded}, dims({1, 2}), K::RawUint8, 1), (std::vector<uint8_t>{200, 9}));
}

TEST(Concatenation, PackedFourBitJoinsUnpackedAndPacksAgain) {
  // Values [1, -2, 3] and [-4, 5], the first value of a byte in its low half. The odd count
  // leaves half a byte of padding in the first input, so its bytes may not be laid end to end.
  const TensorLike a = tensor<uint8_t>(dims({1, 3}), K::RawInt4, {0xE1, 0x03});
  const TensorLike b = tensor<uint8_t>(dims({1, 2}), K::RawInt4, {0x5C});
  EXPECT_EQ(joined<uint8_t>({a, b}, dims({1, 5}), K::RawInt4, 1), (std::vector<uint8_t>{0xE1, 0xC3, 0x05}));
  const TensorLike even = tensor<uint8_t>(dims({1, 2}), K::RawInt4, {0xE1});
  EXPECT_EQ(joined<uint8_t>({even, a}, dims({1, 5}), K::RawInt4, 1), (std::vector<uint8_t>{0xE1, 0xE1, 0x03}));
  // The inputs keep their own packed data and kind.
  EXPECT_EQ(values_of<uint8_t>(a.buffer), (std::vector<uint8_t>{0xE1, 0x03}));
  EXPECT_EQ(a.element_type.kind(), K::RawInt4);
}

TEST(Concatenation, Refusals) {
  const TensorLike f = tensor<float>(dims({2}), K::Float32, {1, 2});
  const TensorLike g = tensor<float>(dims({2, 1}), K::Float32, {1, 2});
  const TensorLike h = tensor<uint16_t>(dims({2}), K::Bfloat16, {1, 2});
  const TensorLike q4 = tensor<uint8_t>(dims({2}), ElementType::int4_with_zero_point_and_scale(0, 1).value(), {0});
  const TensorLike d4 =
      tensor<uint8_t>(dims({2}), ElementType::double_int4_with_zero_point_and_scale(0, 1).value(), {0, 0});
  const TensorLike i5 = tensor<uint8_t>(dims({2}), K::RawInt5, {0, 0});
  const struct {
    std::vector<TensorLike> inputs;
    Shape shape;
    ElementType type;
    uint8_t axis;
    std::string expected;
  } cases[] = {
      // Byte path: more bytes than the output holds, or fewer.
      {{f, f}, dims({3}), K::Float32, 0, "failed to write whole buffer"},
      {{f}, dims({3}), K::Float32, 0, "the inputs hold 8 bytes, the output 12"},
      {{}, dims({2}), K::Float32, 0, "the inputs hold 0 bytes, the output 8"},
      {{}, dims({0}), K::Float32, 0, "ok"},
      // Typed path.
      {{}, dims({2, 1}), K::Float32, 1, "nothing to concatenate"},
      {{f, h}, dims({4}), K::Float64, 0, "Invalid type reference of `f32` to tensor of type `Bfloat16`"},
      {{f, f}, dims({4}), K::Float64, 1, "concatenation axis 1 is past the rank 1"},
      {{g, f}, dims({4, 1}), K::Float64, 0, "cannot concatenate sizes [2, 1] and [2] along axis 0"},
      {{g, g}, dims({2, 3}), K::Float32, 1, "the inputs join to sizes [2, 2], the output has [2, 3]"},
      {{q4, q4}, dims({4}), K::Float32, 0, "panic: not implemented: concatenate for i4"},
      {{d4}, dims({4}), K::Float32, 0, "panic: not implemented: concatenate for double i4"},
      {{i5}, dims({2}), K::Float32, 0, "panic: internal error: entered unreachable code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(concatenation_outcome(c.inputs, c.shape, c.type, c.axis), c.expected) << c.expected;
  }
}

TEST(Concatenation, OperatorKindsLookUpTheOutputFirst) {
  npu_ir_common::TensorLikeMap map = map_of({
      tensor<float>(dims({1}), K::Float32, {1}),
      tensor<float>(dims({2}), K::Float32, {2, 3}),
      TensorLike(dims({3}), K::Float32),
  });
  const std::vector<TensorIndex> inputs{TensorIndex{0}, TensorIndex{1}};
  for (const npu_ir::OperatorOption& option : {
           npu_ir::OperatorOption(npu_ir::op::Concatenation{inputs, TensorIndex{2}, {0}}),
           npu_ir::OperatorOption(npu_ir::op::LowLevelConcatenation{inputs, TensorIndex{2}, {0}}),
           npu_ir::OperatorOption(npu_ir::op::LowLevelJoin{inputs, TensorIndex{2}, {0}}),
       }) {
    EXPECT_EQ(values_of<float>(calculate_inner(option, map).value()), (std::vector<float>{1, 2, 3}));
  }
  const auto missing = calculate_inner(npu_ir::op::Concatenation{{TensorIndex{8}}, TensorIndex{9}, {0}}, map);
  EXPECT_EQ(missing.error().message(), "no tensor exists for 9");
}

}  // namespace
}  // namespace npu_executor_common
