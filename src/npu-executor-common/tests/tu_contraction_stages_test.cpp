// The stages around the tensor-unit contraction: the input's tail padding and sliding windows,
// the axis lists of the tiling, and the epilogue that runs the vector-ops program and converts
// into the output's element type.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/nd_array.h"
#include "base/testing/panic_message.h"
#include "kernel_tensors.h"
#include "npu-executor-common/tu_contraction/axis_lists.h"
#include "npu-executor-common/tu_contraction/epilogue.h"
#include "npu-executor-common/tu_contraction/sliding_axes.h"
#include "npu-executor-common/tu_contraction/tile_operands.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "tu_contraction_fixtures.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::PadMin;
using npu_ir_common::PadZero;
using npu_ir_common::QuantizationInfo;
using npu_ir_common::TensorLike;
using K = ElementKind;

// Window levels of a sliding over h: u = 2 positions ("/f"), v = 3 elements ("/w").
npu_ir::TuContractionAxes window_tiles(uint64_t u = 2, uint64_t v = 3) {
  npu_ir::TuContractionAxes tiles;
  tiles.outer_acc.axes = {tile("h/f", u)};
  tiles.lat.axes = {tile("h/w", v, "c")};
  return tiles;
}

std::string prepared(TensorLike& input, const npu_ir::TuContractionAxes& tiles, std::pair<uint64_t, uint64_t> tail,
                     const npu_ir_common::PadValue& pad, std::vector<Sliding> slidings) {
  const auto done = allocate_sliding_axes(input, tiles, tail, pad, slidings);
  if (!done) return done.error().message();
  const auto view = input.view<int8_t>();
  if (!view) return view.error().message();
  return fmt::format("{} {}", input.shape, elements_of(base::NdArray<int8_t>::copy_of(*view)));
}

TEST(TuContractionPreparation, TailPaddingAndWindowsCutOrPadTheAxisToUTimesSPlusVMinusOne) {
  const ElementType quantized(K::Int8, QuantizationInfo{{{-100.0, 155.0}}, {}});
  const int8_t zero = static_cast<int8_t>(quantized.zero_point());
  const Sliding by_two{label_tag("h"), {0, 0, 2, 1}};
  const auto input = [&](std::vector<int8_t> values) {
    const uint64_t n = values.size();
    return tensor(projection({{"h", n}}), quantized, std::move(values));
  };
  struct Case {
    const char* name;
    std::vector<int8_t> values;
    std::pair<uint64_t, uint64_t> tail;
    npu_ir_common::PadValue pad;
    std::vector<Sliding> slidings;
    std::vector<int8_t> expected;
  };
  const std::vector<Case> cases = {
      {"nothing to do", {1, 2, 3}, {0, 0}, PadZero{}, {}, {1, 2, 3}},
      {"tail padding with the zero point", {1, 2}, {1, 2}, PadZero{}, {}, {zero, 1, 2, zero, zero}},
      {"tail padding with the minimum", {1, 2}, {0, 1}, PadMin{}, {}, {1, 2, -128}},
      // w = 2 x 2 + 3 - 1 = 6: windows at 0 and 2.
      {"a longer axis is cut", {0, 1, 2, 3, 4, 5, 6, 7}, {0, 0}, PadZero{}, {by_two}, {0, 1, 2, 2, 3, 4}},
      {"a shorter axis is padded", {1, 2, 3, 4}, {0, 0}, PadMin{}, {by_two}, {1, 2, 3, 3, 4, -128}},
  };
  for (const Case& c : cases) {
    TensorLike t = input(c.values);
    const std::string text = prepared(t, window_tiles(), c.tail, c.pad, c.slidings);
    EXPECT_TRUE(text.ends_with(fmt::format("{}", c.expected))) << c.name << ": " << text;
  }
  // After the expansion the "/f" axis holds u and the "/w" axis v elements.
  TensorLike t = input({0, 1, 2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(allocate_sliding_axes(t, window_tiles(), {0, 0}, PadZero{}, std::vector{by_two}));
  const auto axes = t.shape.as_projection_shape().value()->tagged_axes();
  ASSERT_EQ(axes.size(), 2U);
  EXPECT_EQ(fmt::format("{}={} {}={}", axes[0].tag, axes[0].size, axes[1].tag, axes[1].size), "h/f=2 h/w=3");
}

TEST(TuContractionPreparation, BrokenSlidingsAreErrorsBeforeAnyPadding) {
  struct Case {
    Sliding sliding;
    npu_ir::TuContractionAxes tiles;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{label_tag("h"), {0, 0, 1, 2}}, window_tiles(), "Not yet supported"},
      {{label_tag("h"), {0, 0, 0, 1}}, window_tiles(), "assertion failed: stride >= 1"},
      {{label_tag("h"), {0, 0, 1, 1}}, window_tiles(2, 0), "kernel(0) > 0"},
      {{label_tag("h"), {0, 0, 1, 1}}, window_tiles(0, 3), "output should be greater than 0"},
  };
  for (const Case& c : cases) {
    TensorLike t = tensor(projection({{"h", 4}}), K::RawInt8, std::vector<int8_t>{1, 2, 3, 4});
    const TensorLike before = t;
    EXPECT_EQ(prepared(t, c.tiles, {1, 1}, PadZero{}, {c.sliding}), c.error);
    EXPECT_EQ(t.shape, before.shape) << c.error;
  }
  TensorLike scalar = tensor(projection({}), K::RawInt8, std::vector<int8_t>{1});
  EXPECT_EQ(prepared(scalar, window_tiles(), {1, 0}, PadZero{}, {}), "the tail padding of an input without axes");
}

// 257 in-slice axes: "first" of size 2, units "u", and "last" of the given size.
TensorLike wide_input(uint64_t last) {
  std::vector<std::pair<const char*, uint64_t>> axes(257, {"u", 1});
  axes.front() = {"first", 2};
  axes.back() = {"last", last};
  return tensor(projection(axes), K::RawInt8, std::vector<int8_t>(2 * last, 1));
}

TEST(TuContractionPreparation, AxesPastPosition255AreNotTakenForTheirLowByte) {
  // The unit axis at 256 is removed, not the axis of size 2 at 0.
  TensorLike units = wide_input(1);
  ASSERT_TRUE(drop_unit_axes(units, TileAxes(npu_ir::TuContractionAxes{})));
  EXPECT_EQ(units.shape.axis_sizes(), std::vector<uint64_t>{2});
  // The tail padding is for axis 256 and the window for the axis tagged at 256: refused, as
  // neither has a one-byte axis number, rather than padding or cutting axis 0.
  TensorLike tail = wide_input(1);
  const TensorLike before = tail;
  EXPECT_EQ(prepared(tail, window_tiles(), {0, 1}, PadZero{}, {}), "an input of 257 axes: an axis number is one byte");
  EXPECT_EQ(tail.shape, before.shape);
  TensorLike window = wide_input(8);
  const Sliding by_two{label_tag("last"), {0, 0, 2, 1}};
  EXPECT_EQ(prepared(window, window_tiles(), {0, 0}, PadZero{}, {by_two}),
            "an input of 257 axes: an axis number is one byte");
  // 256 axes, of which a first window makes 257: the second window's axis is now at 256.
  std::vector<std::pair<const char*, uint64_t>> axes(256, {"u", 1});
  axes.front() = {"first", 2};
  axes[254] = {"h", 8};
  axes[255] = {"last", 8};
  TensorLike growing = tensor(projection(axes), K::RawInt8, std::vector<int8_t>(128, 1));
  const Sliding by_two_h{label_tag("h"), {0, 0, 2, 1}};
  EXPECT_EQ(prepared(growing, window_tiles(), {0, 0}, PadZero{}, {by_two_h, by_two}),
            "sliding target axis(Label { inner: AxisTagLabel { inner: \"last\" } }) at position 256: an axis number "
            "is one byte");
}

TEST(TuContractionAxisLists, PositionsSetsAndWindowAxes) {
  npu_ir::TuContractionAxes inner;
  // Levels of 2, 0 and 1 axes (chip, cluster, split) and one contracted axis in pe.
  inner.chip.axes = {tile("a", 2), tile("b", 3)};
  inner.split.axes = {tile("c", 4)};
  inner.pe.axes = {tile("k", 5, "c")};
  const TileAxes tiles(inner);
  // The tile order walks split first.
  EXPECT_EQ(tiles.position_of(label_tag("c")), 0U);
  EXPECT_EQ(tiles.position_of(label_tag("a")), 1U);
  EXPECT_EQ(tiles.position_of(label_tag("k")), 3U);
  const ContractionAxisSet set = tiles.contraction_set();
  const AxisSequence all = tiles.range(0, kLevelCount);
  EXPECT_EQ(positions_outside(set, all), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(positions_inside(set, all), (std::vector<std::size_t>{3}));
  // Equal tag and size, another contraction flag: another member.
  EXPECT_FALSE(set.contains(tile("k", 5)));
  EXPECT_TRUE(set.contains(tile("k", 5, "c")));
  EXPECT_EQ(concat_positions({3, 1}, {0}), (std::vector<std::size_t>{3, 1, 0}));

  npu_ir::TuContractionAxes windows;
  windows.acc.axes = {tile("k/w", 3), tile("k/f", 2), tile("k", 7)};
  std::string found;
  for (const auto& axis : sliding_tile_axes(TileAxes(windows), label_tag("k"))) {
    found += fmt::format("{}={} ", axis.tag, axis.size);
  }
  EXPECT_EQ(found, "k/f=2 k/w=3 ");
  EXPECT_EQ(base::testing::panic_message([&] { sliding_tile_axes(TileAxes(windows), npu_ir_common::DummyTag{}); }),
            "called `Option::unwrap()` on a `None` value");
}

// The program reads its operands by their tags.
npu_ir_common::Shape along_x(uint64_t n) { return npu_ir_common::TaggedShape{{{label_tag("x"), n}}}; }

// Its quantization is not applied.
const ElementType kInt8(K::Int8, QuantizationInfo{{{-1.0, 1.0}}, {}});

// The epilogue's result for a 32-bit contraction value, as the output's stored words.
template <class Out>
std::string epilogue(TensorLike value, ElementType output, std::vector<TensorLike> vrfs = {},
                     const char* program = nullptr) {
  std::optional<npu_ir::VectorOps> ops;
  if (program != nullptr) ops = npu_ir::VectorOps{{0, 1}, npu_ir::VectorOps::parse(program).value()};
  TensorLike output_tensor(dims(value.shape.to_sizes()), output);
  const auto written = apply_contraction_vector_ops(std::move(value), std::move(vrfs), std::move(output_tensor), ops);
  if (!written) return written.error().message();
  return fmt::format("{}", values_of<Out>(written->buffer));
}

TEST(TuContractionEpilogue, ConvertsIntoTheOutputTypeAfterTheProgram) {
  const TensorLike sums = tensor(dims({3}), K::RawInt32, std::vector<int32_t>{300, -300, 5});
  const TensorLike ties = tensor(along_x(2), K::Float32, std::vector<float>{1.00390625F, 1.01171875F});
  EXPECT_EQ(epilogue<int8_t>(sums, kInt8), "[127, -128, 5]");
  EXPECT_EQ(epilogue<int32_t>(sums, ElementType(K::Int32, QuantizationInfo{{{-1.0, 1.0}}, {}})), "[300, -300, 5]");
  // Halfway cases go to the even neighbour: 1.0 and 1.015625.
  EXPECT_EQ(epilogue<uint16_t>(ties, K::Bfloat16), "[16256, 16258]");
  // A Bfloat16 vrf is widened; a RawInt8 one is refused.
  const TensorLike half = tensor(along_x(2), K::Bfloat16, std::vector<uint16_t>{0x3F00, 0x3F00});
  EXPECT_EQ(epilogue<float>(ties, K::Float32, {half}, "%2 = %0 + %1"), "[1.5039062, 1.5117188]");
  EXPECT_EQ(
      epilogue<float>(ties, K::Float32, {tensor(along_x(2), K::RawInt8, std::vector<int8_t>{1, 1})}, "%2 = %0 + %1"),
      "invalid vrf element types");
}

TEST(TuContractionEpilogue, TheOutputTypeComesFirstAndTheValueMustBeOfItsFamily) {
  const TensorLike sums = tensor(dims({1}), K::RawInt32, std::vector<int32_t>{1});
  const TensorLike floats = tensor(dims({1}), K::Float32, std::vector<float>{1});
  EXPECT_EQ(epilogue<float>(sums, K::Float32), "Invalid type reference of `f32` to tensor of type `RawInt32`");
  EXPECT_EQ(epilogue<int8_t>(floats, kInt8), "Invalid type reference of `i32` to tensor of type `Float32`");
  // Refused before the program would fail on its vrf.
  EXPECT_EQ(
      epilogue<float>(floats, K::Float16, {tensor(dims({1}), K::RawInt8, std::vector<int8_t>{1})}, "%2 = %0 + %1"),
      "unsupported types for vector ops (input: f32, output: f16)");
}

}  // namespace
}  // namespace npu_executor_common
