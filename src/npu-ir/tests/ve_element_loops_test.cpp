// The vector engine's element loops, against the engine's calculation and against the
// arithmetic written out on random data; the axes of fetch-network tiling dims and the text of
// register-file segments.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "npu-alu/fixed_point.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/fetch_network_axes.h"
#include "npu-ir/tu_commands/ve_element_loops.h"
#include "npu-ir/tu_commands/vector_engine_calculation.h"
#include "npu-ir/tu_contraction/segment_info.h"
#include "tu_stage_fixtures.h"

namespace npu_ir {
namespace {

constexpr int32_t kI32Lowest = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Highest = std::numeric_limits<int32_t>::max();

const VectorEngineClip kNoClip = vector_engine_clip::None{};

// Runs the multiplication with zero points of 0, so a result is the product times the multiplier,
// rounded and clipped. A refused call fails the test with its message and still returns, so the
// caller's comparison runs as well.
std::vector<int32_t> multiplied(std::vector<int32_t> first, std::vector<int32_t> second, double multiplier,
                                const VectorEngineClip& clip = kNoClip) {
  std::vector<int32_t> out;
  const auto done = ve_multiply_elements({first, second}, {multiplier, 0, 0, 0}, clip, out);
  EXPECT_TRUE(done) << done.error().message();
  return out;
}

TEST(VeElementLoops, MultiplyRoundsAwayFromZeroAndClips) {
  // Both products lie on a half: 1.5 becomes 2 and -1.5 becomes -2.
  EXPECT_EQ(multiplied({3, -3}, {1, 1}, 0.5), (std::vector<int32_t>{2, -2}));
  // Just below a half rounds down; products of 2^24 and more are whole floats already.
  EXPECT_EQ(multiplied({1, 1, -1, 16777217, 2147483520}, {1, 1, 1, 1, 1}, 0.49999997),
            (std::vector<int32_t>{0, 0, 0, 8388608, 1073741696}));
  // The values pass through 32-bit floats even with a multiplier of 1: 16777217 is 2^24 + 1, which
  // a float cannot hold, and comes back as 16777216. 2147483520 is the largest float below 2^31
  // and survives unchanged.
  EXPECT_EQ(multiplied({1, -1, 16777217, 2147483520, -2147483520}, {1, 1, 1, 1, 1}, 1.0),
            (std::vector<int32_t>{1, -1, 16777216, 2147483520, -2147483520}));
  // Without a clip the results keep their 32-bit range and are not narrowed to 8 bits.
  EXPECT_EQ(multiplied({300, -300}, {1, 1}, 1.0), (std::vector<int32_t>{300, -300}));
  // A multiplier past the float range is infinite: the products saturate, and 0 x inf is NaN, 0.
  EXPECT_EQ(multiplied({1, 0, -1}, {1, 1, 1}, 1e300), (std::vector<int32_t>{kI32Highest, 0, kI32Lowest}));
  EXPECT_EQ(multiplied({300, -300}, {1, 1}, 1.0, vector_engine_clip::Some{-128, 127}),
            (std::vector<int32_t>{127, -128}));
  // As many results as the shorter list, appended after what is there.
  std::vector<int32_t> out = {7};
  ASSERT_TRUE(
      ve_multiply_elements({std::vector<int32_t>{1, 2, 3}, std::vector<int32_t>{4}}, {2.0, 0, 0, 0}, kNoClip, out));
  EXPECT_EQ(out, (std::vector<int32_t>{7, 8}));
  // The operand lists are empty, yet the reversed bounds are still refused, so the clip is checked
  // whether or not there is an element to clip.
  EXPECT_EQ(ve_multiply_elements({}, {1.0, 0, 0, 0}, vector_engine_clip::Some{1, 0}, out).error().message(),
            "the vector engine's clip_min (1) is above its clip_max (0)");

  // The operands are exchanged only where the second operand's scale is the greater one.
  const npu_ir_common::ElementType fine = npu_ir_common::ElementType::int8_with_zero_point_and_scale(0, 0.5).value();
  const npu_ir_common::ElementType coarse = npu_ir_common::ElementType::int8_with_zero_point_and_scale(0, 1.0).value();
  // Equal scales do not exchange, and neither does a greater second scale when the first argument
  // is false. Both conditions have to hold.
  EXPECT_FALSE(exchanged_by_scale(true, fine, fine));
  EXPECT_FALSE(exchanged_by_scale(false, fine, coarse));
  EXPECT_TRUE(exchanged_by_scale(true, fine, coarse));
  const std::vector<int32_t> a = {10};
  const std::vector<int32_t> b = {3};
  std::vector<int32_t> exchanged;
  // The zero point of 1 goes with whichever operand comes first after the exchange, here b.
  // Without the exchange the result would be (10 - 1) x 3 = 27.
  ASSERT_TRUE(ve_multiply_elements({a, b, true}, {1.0, 1, 0, 0}, kNoClip, exchanged));
  EXPECT_EQ(exchanged, std::vector<int32_t>{20});  // (3 - 1) x (10 - 0)
}

TEST(VeElementLoops, RefusedParameters) {
  npu_config::Config config = npu_config::global_config();
  // With a width of 2, one block of lane parameters is five rows of 2, so the table of 10 values
  // below is exactly one block. The override has to stay alive while the loops run, because the
  // width comes from the configuration.
  config.ve_max_access_width = 2;
  const npu_config::testing::ScopedConfigOverride configured(config);
  const std::vector<int32_t> one = {1};
  const std::vector<int32_t> table(10, 0);
  std::vector<int32_t> out;
  // The parameters start with a position, a group size and the number of table values per
  // position. The window runs from position x 5 to (position + group size) x 5, so position 2 with
  // group size 2 asks for values 10 to 20 of a table that ends at 10, and group size 1 yields 5
  // values.
  const auto add = [&](VectorEngineOperation operation, VeAddParams params) {
    const auto done = ve_add_elements(operation, {one, one}, params, kNoClip, out);
    return done ? std::string("done") : done.error().message();
  };
  EXPECT_EQ(add(VectorEngineOperation::ContractionByMul, {0, 2, 5, table, 0}),
            "the quantized add takes ContractionByAdd or ContractionBySub");
  EXPECT_EQ(add(VectorEngineOperation::ContractionByAdd, {0, 0, 5, table, 0}), "the quantized add's group size is 0");
  EXPECT_EQ(add(VectorEngineOperation::ContractionByAdd, {2, 2, 5, table, 0}),
            "the parameter window of position 2 lies outside the 10 values of the lane parameter table");
  EXPECT_EQ(add(VectorEngineOperation::ContractionByAdd, {0, 1, 5, table, 0}),
            "the lane parameters of the quantized add hold 5 values, not five rows of 2");
  std::vector<int32_t> shifted = table;
  // Index 4 is row 2, lane 0: the shift that rescales the second operand. -32 is the first value
  // below the accepted range.
  shifted[4] = -32;
  EXPECT_EQ(add(VectorEngineOperation::ContractionByAdd, {0, 2, 5, shifted, 0}),
            "the second operand's shift -32 is outside the rescaling's range -31..127");
  // The unchanged table passes, so the refusal above comes from the shift alone.
  EXPECT_EQ(add(VectorEngineOperation::ContractionByAdd, {0, 2, 5, table, 0}), "done");

  const std::vector<int32_t> two = {1, 2};
  // The parameter lists hold one value per channel, and the two input values take consecutive
  // channels from first_channel. Starting at channel 1 would need channels 1 and 2 where just 0
  // and 1 exist; the end printed in the message is exclusive.
  const auto requantized = [&](uint64_t first_channel, std::vector<int32_t> shifts) {
    const auto done = ve_requantize_elements(two, first_channel, {two, two, shifts, 0}, kNoClip, out);
    return done ? std::string("done") : done.error().message();
  };
  EXPECT_EQ(requantized(1, {0, 0}), "channels 1 to 3 pass the 2 channels of the requantization");
  // 128 is one past the range, and it would no longer fit the signed 8-bit shift that lane_sum()
  // below passes to the rescaling.
  EXPECT_EQ(requantized(0, {0, 128}), "the requantization shift 128 is outside the rescaling's range -31..127");
  EXPECT_EQ(requantized(0, {0, 0}), "done");
}

// The quantized add written out as its rule states it, in 64-bit arithmetic.
int32_t lane_sum(uint64_t position, int32_t x, int32_t y, const std::vector<int32_t>& block, uint64_t width,
                 int32_t output_zero_point) {
  // The block holds five rows of one value per lane: the left shift, then a multiplier and a shift
  // for the second operand, then a multiplier and a shift for the sum. Positions that differ by a
  // multiple of the width share a lane.
  const uint64_t lane = position % width;
  // Shifting as unsigned keeps overflow defined. The mask reduces the count modulo 32, so a count
  // of -1 becomes 31 and random counts from the table stay usable.
  const auto shl = [](int32_t value, int64_t count) {
    return static_cast<int32_t>(static_cast<uint32_t>(value) << static_cast<uint32_t>(count & 31));
  };
  const int64_t sh = block[lane];
  // The second operand is shifted and rescaled before the sum, while the first is just shifted.
  const int32_t e = npu_alu::multiply_by_quantized_multiplier(shl(y, sh), block[width + lane],
                                                              static_cast<int8_t>(block[2 * width + lane]));
  // x is shifted by one less than y: for sh = 31 the counts are 30 and 31. For sh = 0 the count -1
  // wraps to 31, which leaves the lowest bit of x in the sign bit. The sum is made in unsigned
  // arithmetic so that it wraps.
  const auto t = static_cast<int32_t>(static_cast<uint32_t>(shl(x, sh - 1)) + static_cast<uint32_t>(e));
  const int32_t r = npu_alu::multiply_by_quantized_multiplier(t, block[3 * width + lane],
                                                              static_cast<int8_t>(block[4 * width + lane]));
  return static_cast<int32_t>(static_cast<uint32_t>(r) + static_cast<uint32_t>(output_zero_point));
}

// A range of -128 x scale to 127 x scale spans 255 steps of that scale and puts the zero point at
// 0. Doubled braces are literal braces to the formatter.
std::string two_parameter_int8(double scale0, double scale1) {
  return fmt::format(R"({{"Int8": {{"quantization_info": {{"quantization_parameters": [{{"min": {}, "max": {}}},
      {{"min": {}, "max": {}}}], "axes": []}}}}}})",
                     -128 * scale0, 127 * scale0, -128 * scale1, 127 * scale1);
}

// The engine's quantized add and subtract, over random operands and lane tables whose left
// shifts include 0 and 31, give what the rule written out gives; negation wraps.
TEST(VeElementLoops, TheEngineAndTheWrittenOutRuleAgreeOnRandomData) {
  npu_config::Config config = npu_config::global_config();
  // The two widths play different parts: lane parameters repeat in blocks of 4 positions, while
  // the operands alternate in the input in runs of 8.
  config.ve_max_access_width = 4;
  config.sram_access_width = 8;
  const npu_config::testing::ScopedConfigOverride configured(config);
  constexpr uint64_t kWidth = 4;
  constexpr uint64_t kPairs = 32;
  // A fixed seed gives the same data on each run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> any(kI32Lowest, kI32Highest);
  std::uniform_int_distribution<int32_t> shift(-31, 31);
  std::vector<int32_t> table;
  // One block serves 4 pairs, so 32 pairs need 8 blocks of 5 x 4 values, 160 in all.
  for (uint64_t block = 0; block < kPairs / kWidth; ++block) {
    // Lanes 0 and 1 pin the left shifts 0 and 31; the others take any 32-bit value, which is
    // masked to its low five bits when used.
    for (uint64_t lane = 0; lane < kWidth; ++lane) table.push_back(lane == 0 ? 0 : lane == 1 ? 31 : any(rng));
    // The four remaining rows alternate multiplier and shift, in the order lane_sum() reads them.
    // The shifts are drawn from -31 to 31, inside the range the rescaling accepts.
    for (const bool is_shift : {false, true, false, true}) {
      for (uint64_t lane = 0; lane < kWidth; ++lane) table.push_back(is_shift ? shift(rng) : any(rng));
    }
  }
  std::vector<int32_t> input(2 * kPairs);
  for (int32_t& value : input) value = any(rng);
  input[8] = kI32Lowest;  // the first right operand

  const std::string register_file =
      fmt::format(R"({{"Some": {{"register_shape": {}, "register_element_type": "RawInt32"}}}})",
                  testing::tagged_buffer_shape("", fmt::format(R"({{"tag": "None", "size": {}}})", table.size()), 1));
  // The output range of -132 to 123 has a scale of 1 and places the zero point at -128 + 132 = 4,
  // the value handed to lane_sum() and to the direct calls below.
  const std::string quantization = fmt::format(
      R"("clip": "None", "quantization_parameters": {{"Some": {{"input_element_type": {}, "filter_element_type": "None",
          "output_element_type": {{"Int8": {{"quantization_info": {{"quantization_parameters": [{{"min": -132.0,
          "max": 123.0}}], "axes": []}}}}}}}}}}, "morvanth_alu": "None")",
      two_parameter_int8(1.0, 0.5));
  const std::string shape =
      testing::tagged_buffer_shape("", fmt::format(R"({{"tag": "None", "size": {}}})", input.size()), 1);
  for (const std::string_view operation : {"ContractionByAdd", "ContractionBySub"}) {
    const VectorEngine adder =
        testing::read_stage<VectorEngine>(testing::vector_engine(operation, shape, quantization, register_file));
    // The registers are moved into the calculation, so they are built anew from a copy of the
    // table for each operation.
    std::vector<npu_ir_common::IrBuffer> registers;
    registers.push_back(npu_ir_common::IrBuffer::from_vec(std::vector<int32_t>(table)));
    const auto result = calculate_vector_engine(adder, npu_ir_common::IrBuffer::from_vec(std::vector<int32_t>(input)),
                                                std::move(registers));
    ASSERT_TRUE(result) << result.error().message();
    // The span points into the result's buffer, so the result must outlive the comparisons.
    const std::span<const int32_t> values = result->buffer.as_typed_slice<int32_t>();
    ASSERT_EQ(values.size(), kPairs);
    for (uint64_t c = 0; c < kPairs; ++c) {
      // Each 16 input values hold 8 left operands and then their 8 right operands. Pair 10 is in
      // group 1, with x at index 16 + 2 = 18 and the right operand at 16 + 8 + 2 = 26.
      const uint64_t group = c / 8;
      const int32_t x = input[group * 16 + c % 8];
      const int32_t right = input[group * 16 + 8 + c % 8];
      // Subtraction is addition of the negated right operand. Negating in unsigned arithmetic lets
      // the smallest value wrap instead of overflowing.
      const int32_t y =
          operation == "ContractionBySub" ? static_cast<int32_t>(0U - static_cast<uint32_t>(right)) : right;
      // The block is found by rounding the position down to a multiple of the width. Pair 10
      // belongs to positions 8 to 11, so it reads table values 40 up to but not including 60.
      const std::vector<int32_t> block(table.begin() + static_cast<std::ptrdiff_t>((c - c % kWidth) * 5),
                                       table.begin() + static_cast<std::ptrdiff_t>((c - c % kWidth + kWidth) * 5));
      EXPECT_EQ(values[c], lane_sum(c, x, y, block, kWidth, 4)) << operation << " at " << c;
    }
    if (operation == "ContractionBySub") {
      // -(-2^31) wraps to itself: the subtraction of the smallest value is its addition.
      std::vector<int32_t> sub;
      std::vector<int32_t> add;
      const std::vector<int32_t> x = {5};
      const std::vector<int32_t> smallest = {kI32Lowest};
      ASSERT_TRUE(ve_add_elements(VectorEngineOperation::ContractionBySub, {x, smallest}, {0, kWidth, 5, table, 4},
                                  kNoClip, sub));
      ASSERT_TRUE(ve_add_elements(VectorEngineOperation::ContractionByAdd, {x, smallest}, {0, kWidth, 5, table, 4},
                                  kNoClip, add));
      EXPECT_EQ(sub, add);
    }
  }
}

// Gives the axis with its volume, or the error text, so one string comparison covers both
// outcomes.
std::string axis_text(const base::Result<npu_ir_common::MultiShapeAxis, base::Report>& axis) {
  return axis ? fmt::format("{} (volume {})", *axis, axis->volume()) : "error: " + axis.error().message();
}

TEST(FetchNetworkAxes, DimsNameTheAxesCarryingTheirLabels) {
  // DIM1 is carried by both p and r, and DIM0 by q alone. A lookup of DIM1 yields p, as the volume
  // of 4 below shows: p has 3 positions, r has 2.
  const auto shape = testing::read_stage<npu_ir_common::MultiShape>(
      testing::multi_shape(testing::multi_shape_axis("p", 3, R"({"Outer": {"inner": "DIM1"}})"),
                           testing::multi_shape_axis("q", 5, R"({"Outer": {"inner": "DIM0"}})") + ", " +
                               testing::multi_shape_axis("r", 2, R"({"Outer": {"inner": "DIM1"}})")));
  using Kind = FetchDim::Kind;
  const auto plain = [](Kind kind) {
    FetchDim dim;
    dim.kind = kind;
    return dim;
  };
  const auto tiled_dim = [](std::vector<FetchDim> dims, std::optional<std::string> label) {
    FetchDim dim;
    dim.kind = Kind::Tiled;
    dim.dims = std::move(dims);
    dim.label = std::move(label);
    return dim;
  };
  const FetchDim dim1 = plain(Kind::Dim1);
  const FetchDim dim0 = plain(Kind::Dim0);
  const FetchDim labelled = tiled_dim({dim1, dim0}, "t");
  // 3 x 5 positions, counted in 16.
  const auto tiled = segment_to_axis(shape, labelled);
  ASSERT_TRUE(tiled) << tiled.error().message();
  // The rounding applies to the whole product: 15 becomes 16. Rounding 3 and 5 separately would
  // give 4 x 8 = 32.
  EXPECT_EQ(tiled->volume(), 16U);
  // A tiling without dims is the empty product, a single position, and keeps its label.
  const auto no_dims = segment_to_axis(shape, tiled_dim({}, "t"));
  EXPECT_EQ(fmt::format("{}", no_dims->tag()), "t_1");
  EXPECT_EQ(no_dims->volume(), 1U);
  EXPECT_EQ(segment_to_axis(shape, dim1)->volume(), 4U);  // the partitioning axis, counted in 4
  EXPECT_EQ(axis_text(segment_to_axis(shape, plain(Kind::Dim2))), "error: Cannot find packed_axes: DIM2");
  // One dim that no axis carries fails the whole tiling, although DIM1 before it is found.
  EXPECT_EQ(axis_text(segment_to_axis(shape, tiled_dim({dim1, plain(Kind::InSliceHead)}, "t"))),
            "error: Cannot find packed_axes: InSliceHead");
  // Without a label, the tiles of its dims, each labelled with its axis's tag.
  const auto packed = segment_to_axis(shape, tiled_dim({dim1, dim0}, std::nullopt));
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(packed->volume(), 16U);
  // Unlike the segments above, a single tile keeps the axis's exact size of 5 and is not counted
  // up to 8.
  const auto tile = dim_to_tile_axis(shape, dim0);
  // Its label is the found axis's tag text "q_1", with a stride of 1.
  EXPECT_EQ(fmt::format("{}", tile->tag()), "q_1_1");
  EXPECT_EQ(tile->volume(), 5U);
}

TEST(FetchNetworkAxes, SegmentsTextJoinsTheSegments) {
  const auto axis = testing::read_stage<npu_ir_common::MultiShapeAxis>(testing::multi_shape_axis("a", 16));
  // A segment gives its axis, start, length and right padding. The text prints the end instead of
  // the length, so start 4 with length 8 reads 4..12, and the padding stays outside that range.
  const std::vector<AxisSegment> segments = {{axis, 4, 8, 0}, {axis, 0, 2, 3}};
  const std::string first = fmt::format("AxisSegment({}[4..12], rpad=0)", axis);
  // A single segment gets no separator, and the empty list further down gives empty text.
  EXPECT_EQ(axis_segments_text(std::span(segments).first(1), ", "), first);
  EXPECT_EQ(axis_segments_text(segments, " | "), fmt::format("{} | AxisSegment({}[0..2], rpad=3)", first, axis));
  EXPECT_EQ(axis_segments_text({}, ", "), "");
}

}  // namespace
}  // namespace npu_ir
