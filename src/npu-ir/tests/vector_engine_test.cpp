// The vector engine's record read from its stored form, its output shape and rendering, and its
// calculation of each operation on the host.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/vector_engine.h"
#include "npu-ir/tu_commands/vector_engine_calculation.h"
#include "read_outcome.h"
#include "tu_stage_fixtures.h"

namespace npu_ir {
namespace {

using npu_ir_common::IrBuffer;
using testing::check_reads;
using testing::outcome;

// The two ends of the 32-bit range, where saturated products and divisions by zero land below.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Doubled braces are literal braces to fmt. The axis has no label, so it prints as None=size.
std::string none_axis(uint64_t size) { return fmt::format(R"({{"tag": "None", "size": {}}})", size); }

// A dense buffer shape whose in-slice part has the given sizes.
std::string in_slice(std::initializer_list<uint64_t> sizes) {
  std::string axes;
  // The separator is added from the second axis on. An empty list gives an empty text, which the
  // refusal of a contraction without axes uses.
  for (const uint64_t size : sizes) axes += (axes.empty() ? "" : ", ") + none_axis(size);
  return testing::tagged_buffer_shape("", axes, 1);
}

// The stored form of an 8-bit quantization parameter of that scale and zero point.
std::string int8_parameter(double scale, int32_t zero_point) {
  // The real values of the stored codes -128 and 127. Scale 1 with zero point 3 gives a minimum of
  // -131 and a maximum of 124, from which the reader can work back to the scale and zero point.
  const double min = (-128.0 - zero_point) * scale;
  return fmt::format(R"({{"min": {}, "max": {}}})", min, min + 255.0 * scale);
}

// Accepts one parameter or several already joined by commas, since a contraction keeps both
// operands in one type.
std::string int8_type(std::string_view parameters) {
  return fmt::format(R"({{"Int8": {{"quantization_info": {{"quantization_parameters": [{}], "axes": []}}}}}})",
                     parameters);
}

// The members from "clip" on, with the operands' and the output's 8-bit quantization.
std::string quantized(std::pair<double, int32_t> left, std::pair<double, int32_t> right,
                      std::pair<double, int32_t> output, std::string_view clip = R"("None")") {
  // Both operands' parameters go into input_element_type, left before right, and the filter type
  // stays None. Swapping them would exchange the scales and zero points of the operands.
  return fmt::format(
      R"("clip": {}, "quantization_parameters": {{"Some": {{"input_element_type": {},
      "filter_element_type": "None", "output_element_type": {}}}}}, "morvanth_alu": "None")",
      clip, int8_type(int8_parameter(left.first, left.second) + ", " + int8_parameter(right.first, right.second)),
      int8_type(int8_parameter(output.first, output.second)));
}

// Builds the stored text and reads it back, so the calculations below run on records that came
// through the reader. The defaults mean no clip, no quantization and no register file.
VectorEngine engine(std::string_view operation, std::string_view shape, std::string_view rest = R"("clip": "None",
    "quantization_parameters": "None", "morvanth_alu": "None")",
                    std::string_view register_file = R"("None")") {
  return testing::read_stage<VectorEngine>(testing::vector_engine(operation, shape, rest, register_file));
}

// The first width sets how many elements form a group in the contractions below, the second how
// many lanes one block of parameters serves. Tests that do not use lane parameters leave the
// second at 8.
npu_config::Config widths(uint32_t sram_access_width, uint32_t ve_max_access_width = 8) {
  npu_config::Config config = npu_config::global_config();
  config.sram_access_width = sram_access_width;
  config.ve_max_access_width = ve_max_access_width;
  return config;
}

template <class T>
std::vector<T> values_of(const base::Result<npu_ir_common::TensorLike, base::Report>& result) {
  // Records the error and returns an empty list, so the caller's comparison fails as well but the
  // test goes on without touching an absent value.
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return {};
  }
  const std::span<const T> values = result->buffer.as_typed_slice<T>();
  // The span only views the result's buffer, so the values are copied out before they are
  // returned.
  return {values.begin(), values.end()};
}

std::string error_of(const base::Result<npu_ir_common::TensorLike, base::Report>& result) {
  return result ? "no error" : result.error().message();
}

template <class T>
IrBuffer buffer_of(std::vector<T> values) {
  return IrBuffer::from_vec(std::move(values));
}

std::vector<IrBuffer> buffers(std::initializer_list<std::vector<int32_t>> contents) {
  std::vector<IrBuffer> out;
  // Elements of an initializer list are const and cannot be moved from, hence the explicit copy
  // handed to buffer_of.
  for (const std::vector<int32_t>& content : contents) out.push_back(buffer_of(std::vector<int32_t>(content)));
  return out;
}

TEST(VectorEngineRecord, ReadsWithDefaultsAndRefusesMalformedMembers) {
  const VectorEngine plain = engine("Identity", in_slice({3}));
  // Members left out of the stored text take these values: group size 1, the Main context and a
  // random context id.
  EXPECT_EQ(plain.group_size, 1U);
  EXPECT_EQ(plain.context, ExecutionContext(execution_context::Main{false}));
  EXPECT_EQ(plain.context_id, ContextId(context_id::Random{}));
  // Reading accepts a group size of 0; the refusal comes at calculation, as
  // FloatContractionsPairEvenAndOddGroups checks.
  EXPECT_EQ(engine("Identity", in_slice({3}),
                   R"("clip": "None", "quantization_parameters": "None", "morvanth_alu": "None", "group_size": 0)")
                .group_size,
            0U);
  // Returns the text without reading it, since most of these records are expected to fail.
  const auto record = [](std::string_view operation, std::string_view rest,
                         std::string_view register_file = "\"None\"") {
    return testing::vector_engine(operation, in_slice({3}), rest, register_file);
  };
  // Leaves out the clip, so each case can supply a bad one or show what happens when it is
  // missing.
  const std::string_view alu = R"("quantization_parameters": "None", "morvanth_alu": "None")";
  // Each row names a reader, a text and the outcome. The clip bounds are signed 8-bit values, so
  // 128 is just out of range, and -1.0 or "1" is not converted to an integer. Errors of several
  // members are gathered into one message. Variant names are case sensitive, and content given to
  // a variant that takes none is ignored.
  check_reads({
      {outcome<VectorEngine>, record("Identity", fmt::format(R"("clip": null, {})", alu)),
       "error: field errors (clip: invalid value (enum variant expected))"},
      {outcome<VectorEngine>, record("Identity", alu), "error: field errors (clip: missing field)"},
      {outcome<VectorEngine>,
       record("Identity", fmt::format(R"("clip": {{"Some": {{"clip_min": 128, "clip_max": 0}}}}, {})", alu)),
       "error: field errors (clip: field errors (clip_min: value is out of bounds))"},
      {outcome<VectorEngine>,
       record("Identity", fmt::format(R"("clip": {{"Some": {{"clip_min": -1.0, "clip_max": "1"}}}}, {})", alu)),
       "error: field errors (clip: field errors (clip_min: conversion not supported, clip_max: invalid value "
       "(integer expected)))"},
      {outcome<VectorEngine>, record("Identity", fmt::format(R"("clip": "None", {}, "group_size": -1)", alu)),
       "error: field errors (group_size: value is out of bounds)"},
      {outcome<VectorEngine>, record("Identity", fmt::format(R"("clip": "None", {})", alu), R"("Some")"),
       "error: field errors (register_file: missing enum variant content)"},
      {outcome<VectorEngineOperation>, R"({"TuAdd": 5, "Identity": null})", "Identity"},
      {outcome<VectorEngineOperation>, "7", "error: invalid value (enum variant expected)"},
      {outcome<VectorEngineOperation>, R"("tuadd")", "error: unknown enum variant"},
      {outcome<VectorEngineRegisterFile>, R"({"None": 1})", "None"},
  });
}

TEST(VectorEngineRecord, ContractionsDropTheLastInSliceAxis) {
  const std::string ab =
      testing::tagged_buffer_shape("", testing::labelled_axis("a", 2) + ", " + testing::labelled_axis("b", 4));
  // Names the optional members explicitly, so that the debug text at the end shows values other
  // than the defaults.
  const VectorEngine mul = engine("ContractionByMul", ab, R"("clip": {"Some": {"clip_min": 0, "clip_max": 127}},
      "quantization_parameters": "None", "morvanth_alu": {"Some": {"morvanth_alu": "FxpMul"}}, "group_size": 2,
      "context": "Sub", "context_id": {"Id": {"inner": 3}})");
  // The last in-slice axis b=4 is contracted away and a=2 remains.
  EXPECT_EQ(fmt::format("{}", mul.output_shape().value()), "[] | [] | [] | [a=2] | [](8)");
  // These operations work element by element, so their output shape must equal the input shape.
  for (const std::string_view kept : {"Identity", "TuRequantize", "BiasAdd", "TuAdd", "CacheTest"}) {
    EXPECT_EQ(engine(kept, ab).output_shape().value(), engine(kept, ab).input_shape) << kept;
  }
  // Without an in-slice axis there is nothing to drop, which is reported as an error instead of
  // returning the shape unchanged.
  EXPECT_EQ(engine("ContractionByAdd", in_slice({})).output_shape().error().message(),
            "the vector engine's ContractionByAdd has no in-slice axis to contract");
  // The output shape is worked out from the record, not stored in it, yet the debug form lists it
  // right after the input shape.
  EXPECT_EQ(fmt::format("{:?}", mul),
            fmt::format("VectorEngine {{ input_shape: {}, output_shape: {}, element_type: RawInt32, register_file: "
                        "None, operation: ContractionByMul, clip: Some {{ clip_min: 0, clip_max: 127 }}, "
                        "quantization_parameters: None, morvanth_alu: Some {{ morvanth_alu: FxpMul }}, group_size: 2, "
                        "context: Sub, context_id: Id {{ inner: 3 }} }}",
                        base::debug_string(mul.input_shape), base::debug_string(mul.output_shape().value())));
}

TEST(VectorEngineCalculation, FloatContractionsPairEvenAndOddGroups) {
  // Groups of two elements: 1 to 8 are read as {1, 2}, {3, 4}, {5, 6}, {7, 8}, and each even group
  // is paired with the odd group after it.
  const npu_config::testing::ScopedConfigOverride configured(widths(2));
  const std::vector<float> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  const VectorEngine add = engine("ContractionByAdd", in_slice({4, 2}));
  const auto sum = calculate_vector_engine(add, buffer_of(eight), std::nullopt);
  // Added element by element within a pair: 1 + 3, 2 + 4, then 5 + 7, 6 + 8.
  EXPECT_EQ(values_of<float>(sum), (std::vector<float>{4, 6, 12, 14}));
  EXPECT_EQ(fmt::format("{}", sum->shape), "[] | [] | [] | [None=4] | [](1)");
  // A third group without a partner adds nothing.
  const std::vector<float> six = {1, 2, 3, 4, 5, 6};
  // {1, 2} pairs with {3, 4}; {5, 6} is left over and does not appear in the result, not even
  // unchanged.
  EXPECT_EQ(values_of<float>(
                calculate_vector_engine(engine("ContractionByAdd", in_slice({3, 2})), buffer_of(six), std::nullopt)),
            (std::vector<float>{4, 6}));
  // The same pairing with products: 1 x 3, 2 x 4, 5 x 7, 6 x 8.
  EXPECT_EQ(values_of<float>(
                calculate_vector_engine(engine("ContractionByMul", in_slice({4, 2})), buffer_of(eight), std::nullopt)),
            (std::vector<float>{3, 8, 35, 48}));
  // Without quantization a subtraction has nothing to compute with, also given its register buffer.
  EXPECT_EQ(
      error_of(calculate_vector_engine(engine("ContractionBySub", in_slice({4, 2})), buffer_of(eight), buffers({{0}}))),
      "quantization parameters are not specified for quantized value calculation");
  const VectorEngine empty_groups =
      engine("ContractionByAdd", in_slice({4, 2}),
             R"("clip": "None", "quantization_parameters": "None", "morvanth_alu": "None", "group_size": 0)");
  // A group size of 0 gets an error of its own before values are computed.
  EXPECT_EQ(error_of(calculate_vector_engine(empty_groups, buffer_of(eight), std::nullopt)),
            "the vector engine's group_size is 0");
}

TEST(VectorEngineCalculation, QuantizedMultiplyAndDivide) {
  // Width 1 makes each element its own group, so neighbouring values are multiplied or divided.
  const npu_config::testing::ScopedConfigOverride configured(widths(1));
  // M = 1 x 1 / 2: halves round away from zero.
  const VectorEngine halves = engine("ContractionByMul", in_slice({2, 2}), quantized({1, 0}, {1, 0}, {2, 0}));
  // 5 x 1 / 2 = 2.5 becomes 3 and -2.5 becomes -3. Rounding halves up would give -2 for the
  // second.
  EXPECT_EQ(
      values_of<int32_t>(calculate_vector_engine(halves, buffer_of(std::vector<int32_t>{5, 1, -5, 1}), std::nullopt)),
      (std::vector<int32_t>{3, -3}));
  {
    // Pairs of two-element groups, the last pair one element long: each result in its place.
    const npu_config::testing::ScopedConfigOverride paired(widths(2));
    const VectorEngine pairs = engine("ContractionByMul", in_slice({7}), quantized({1, 0}, {1, 0}, {2, 0}));
    // Groups {5, 1} and {-5, 1} give -12.5 and 0.5, rounded to -13 and 1. {7, 3} meets the short
    // group {9}: 7 x 9 / 2 = 31.5 becomes 32, and the 3 has no partner and no result.
    EXPECT_EQ(values_of<int32_t>(
                  calculate_vector_engine(pairs, buffer_of(std::vector<int32_t>{5, 1, -5, 1, 7, 3, 9}), std::nullopt)),
              (std::vector<int32_t>{-13, 1, 32}));
  }
  // M = 1024: the product saturates, then the output zero point -5 is added, wrapping.
  const VectorEngine large = engine("ContractionByMul", in_slice({2, 2}), quantized({1, 0}, {1, 0}, {1.0 / 1024, -5}));
  // 2^22 x 1024 = 2^32 saturates to kMax, then -5 is added. The negative product saturates to
  // kMin, and kMin - 5 wraps round to kMax - 4, so the zero point must be added without a second
  // saturation.
  EXPECT_EQ(values_of<int32_t>(calculate_vector_engine(
                large, buffer_of(std::vector<int32_t>{1 << 22, 1, -(1 << 22), 1}), std::nullopt)),
            (std::vector<int32_t>{kMax - 5, kMax - 4}));

  // A divisor at its zero point (2) gives the range's ends, without the output zero point (7).
  const VectorEngine div = engine("ContractionByDiv", in_slice({4, 2}), quantized({1, 3}, {1, 2}, {1, 7}));
  // With zero points 3 and 2 the pairs are 1 / 0, 0 / 0, -1 / 0 and 10 / 5. A positive dividend
  // over zero gives kMax; zero or a negative one gives kMin. The last pair gives 2 + 7 = 9.
  EXPECT_EQ(values_of<int32_t>(
                calculate_vector_engine(div, buffer_of(std::vector<int32_t>{4, 2, 3, 2, 2, 2, 13, 7}), std::nullopt)),
            (std::vector<int32_t>{kMax, kMin, kMin, 9}));
  const VectorEngine clipped =
      engine("ContractionByDiv", in_slice({4, 2}),
             quantized({1, 3}, {1, 2}, {1, 7}, R"({"Some": {"clip_min": -8, "clip_max": 8}})"));
  // The clip comes last and also covers the results of a zero divisor: kMax and the 9 become 8,
  // both kMin become -8.
  EXPECT_EQ(values_of<int32_t>(calculate_vector_engine(
                clipped, buffer_of(std::vector<int32_t>{4, 2, 3, 2, 2, 2, 13, 7}), std::nullopt)),
            (std::vector<int32_t>{8, -8, -8, 8}));
  EXPECT_EQ(error_of(calculate_vector_engine(engine("ContractionByDiv", in_slice({2})),
                                             buffer_of(std::vector<int32_t>{1, 2}), std::nullopt)),
            "quantization parameters are not specified for quantized value calculation");
  // Each bound is valid by itself, so the record reads; their order is checked when the
  // calculation starts.
  const VectorEngine inverted =
      engine("ContractionByMul", in_slice({2}),
             quantized({1, 0}, {1, 0}, {1, 0}, R"({"Some": {"clip_min": 5, "clip_max": 4}})"));
  EXPECT_EQ(error_of(calculate_vector_engine(inverted, buffer_of(std::vector<int32_t>{1, 2}), std::nullopt)),
            "the vector engine's clip_min (5) is above its clip_max (4)");
}

// Lane parameters that add the operands: shift 1, the second operand halved back, the sum
// rescaled by `output_shift` (1: the sum itself, 2: twice the sum).
std::vector<int32_t> lane_block(uint32_t width, int32_t output_shift) {
  std::vector<int32_t> block;
  // Five rows of one value per lane, laid out row after row, so a block has 5 x width values. 1 <<
  // 30 is one half when read as a 31-bit fraction: an output shift of 1 brings it to 1, a shift of
  // 2 to 2.
  for (const int32_t row : {1, 1 << 30, 0, 1 << 30, output_shift}) block.insert(block.end(), width, row);
  return block;
}

TEST(VectorEngineCalculation, QuantizedAddTakesOneBlockOfLaneParametersPerWidth) {
  // Groups of four elements, but parameters for two lanes at a time, so each group uses two
  // blocks.
  const npu_config::testing::ScopedConfigOverride configured(widths(4, 2));
  // The first block keeps the sum and the second doubles it, which makes it visible which block
  // served which lane. Together they have 20 values, the size given in register_file.
  std::vector<int32_t> table = lane_block(2, 1);
  const std::vector<int32_t> doubling = lane_block(2, 2);
  table.insert(table.end(), doubling.begin(), doubling.end());
  const std::string register_file =
      fmt::format(R"({{"Some": {{"register_shape": {}, "register_element_type": "RawInt32"}}}})", in_slice({20}));
  const VectorEngine add =
      engine("ContractionByAdd", in_slice({2, 4}), quantized({1, 0}, {1, 0}, {1, 100}), register_file);
  const std::vector<int32_t> input = {1, 2, 3, 4, 10, 20, 30, 40};
  // Lanes 0 and 1: 1 + 10 and 2 + 20, plus the zero point 100. Lanes 2 and 3 use the doubling
  // block: 2 x 33 + 100 = 166 and 2 x 44 + 100 = 188.
  EXPECT_EQ(values_of<int32_t>(calculate_vector_engine(add, buffer_of(input), buffers({table}))),
            (std::vector<int32_t>{111, 122, 166, 188}));
  const VectorEngine sub =
      engine("ContractionBySub", in_slice({2, 4}), quantized({1, 0}, {1, 0}, {1, 100}), register_file);
  // The same table serves subtraction: 1 - 10 + 100 = 91, and in the doubling block 2 x (3 - 30) +
  // 100 = 46.
  EXPECT_EQ(values_of<int32_t>(calculate_vector_engine(sub, buffer_of(input), buffers({table}))),
            (std::vector<int32_t>{91, 82, 46, 28}));

  // Declares 10 values although the buffer given below has 20. The declared shape sets the limit,
  // so position 2, where the second block would start, is refused.
  const std::string one_block =
      fmt::format(R"({{"Some": {{"register_shape": {}, "register_element_type": "RawInt32"}}}})", in_slice({10}));
  const VectorEngine short_table =
      engine("ContractionByAdd", in_slice({2, 4}), quantized({1, 0}, {1, 0}, {1, 100}), one_block);
  EXPECT_EQ(error_of(calculate_vector_engine(short_table, buffer_of(input), buffers({table}))),
            "the parameter window of position 2 lies outside the 10 values of the lane parameter table");
  EXPECT_EQ(error_of(calculate_vector_engine(add, buffer_of(input), std::nullopt)),
            "the vector engine's ContractionByAdd needs the register buffers");
  // A contraction takes exactly one register buffer; a second one is refused, not ignored.
  EXPECT_EQ(error_of(calculate_vector_engine(add, buffer_of(input), buffers({table, table}))),
            "assertion failed: self.is_binary_op() && register_buffer.len() == 1");
  // The operands are read before the lane parameter table and its layout are looked at.
  const IrBuffer short_input = buffer_of(std::vector<int32_t>{1, 2, 3});
  const VectorEngine no_layout = engine("ContractionByAdd", in_slice({2, 4}), quantized({1, 0}, {1, 0}, {1, 100}));
  // Each pair has a second defect, a table of two values or no register layout, to show that the
  // short input is reported first.
  for (const auto& [record, table_buffer] :
       {std::pair{add, buffers({{1, 2}})}, std::pair{no_layout, buffers({table})}}) {
    const std::string refused = error_of(calculate_vector_engine(record, short_input, table_buffer));
    // Eight 4-byte values need 32 bytes and the input has 12. Searching backwards from position 0
    // makes this a test of the prefix.
    EXPECT_EQ(refused.rfind("shape range(32) exceeds the buffer(12):", 0), 0U) << refused;
  }
  // The left scale 0.5 is below the right scale 1. The addition expects the larger scale on the
  // left and refuses instead of swapping the operands.
  const VectorEngine unordered =
      engine("ContractionByAdd", in_slice({2, 4}), quantized({0.5, 0}, {1, 0}, {1, 100}), register_file);
  EXPECT_EQ(error_of(calculate_vector_engine(unordered, buffer_of(input), buffers({table}))),
            "`lhs_scale(0.5)` should be greater than or equal to `rhs_scale(1)`.");
}

TEST(VectorEngineCalculation, RegisterOperations) {
  const npu_config::testing::ScopedConfigOverride configured(widths(1));
  // Never clipped: (100 + 27) x 2 + 1.
  const VectorEngine cache = engine("CacheTest", in_slice({1}), R"("clip": {"Some": {"clip_min": 0, "clip_max": 1}},
      "quantization_parameters": "None", "morvanth_alu": "None")");
  // The three register buffers are used in the order addend, multiplier, addend. The result 255
  // lies far outside the clip range of 0 to 1 and is left alone.
  EXPECT_EQ(values_of<int32_t>(
                calculate_vector_engine(cache, buffer_of(std::vector<int32_t>{100}), buffers({{27}, {2}, {1}}))),
            (std::vector<int32_t>{255}));
  // A register buffer too short for the shape passes the range error on.
  const VectorEngine square = engine("CacheTest", in_slice({2, 2}));
  const std::string short_register = error_of(calculate_vector_engine(
      square, buffer_of(std::vector<int32_t>{1, 2, 3, 4}), buffers({{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3}})));
  // Four 4-byte values need 16 bytes, and the third register has 12.
  EXPECT_EQ(short_register.rfind("shape range(16) exceeds the buffer(12):", 0), 0U) << short_register;

  const VectorEngine tu_add = engine("TuAdd", in_slice({2}));
  // Element by element with the single register buffer: 1.5 + 1 and 2 - 2, with no pairing of
  // groups.
  EXPECT_EQ(values_of<float>(calculate_vector_engine(tu_add, buffer_of(std::vector<float>{1.5F, 2}),
                                                     std::vector<IrBuffer>{buffer_of(std::vector<float>{1, -2})})),
            (std::vector<float>{2.5F, 0}));

  // The bias is added and the sum rescaled by its multiplier and shift (here x1); the fourth
  // buffer is not read.
  const VectorEngine bias = testing::read_stage<VectorEngine>(testing::vector_engine(
      "BiasAdd", in_slice({2}), quantized({1, 0}, {1, 0}, {1, 0}), R"("None")",
      R"({"Int32": {"quantization_info": {"quantization_parameters": [{"min": -2147483648.0, "max": 2147483647.0}],
          "axes": []}}})"));
  // The buffers are bias, multiplier, shift and the unread one. 1 << 30 stands for one half and
  // shift 1 doubles it, so the sums 5 + 1 and -7 + 2 come out unchanged.
  EXPECT_EQ(values_of<int32_t>(calculate_vector_engine(bias, buffer_of(std::vector<int32_t>{5, -7}),
                                                       buffers({{1, 2}, {1 << 30, 1 << 30}, {1, 1}, {}}))),
            (std::vector<int32_t>{6, -5}));
  // The same call with the default element type is refused: the quantized form requires a
  // quantized Int32, not raw integers.
  EXPECT_EQ(error_of(calculate_vector_engine(engine("BiasAdd", in_slice({2}), quantized({1, 0}, {1, 0}, {1, 0})),
                                             buffer_of(std::vector<int32_t>{5, -7}),
                                             buffers({{1, 2}, {1 << 30, 1 << 30}, {1, 1}, {}}))),
            "the vector engine's quantized BiasAdd works on Int32, not raw_i32");
  // The accumulators are read before the number of parameter buffers is looked at.
  const std::string short_accumulators =
      error_of(calculate_vector_engine(bias, buffer_of(std::vector<int32_t>{5}), buffers({{1, 2}, {1, 1}, {1, 1}})));
  EXPECT_EQ(short_accumulators.rfind("shape range(8) exceeds the buffer(4):", 0), 0U) << short_accumulators;
  // The same count of three buffers, now with enough accumulators, so the check on the number of
  // buffers is reached.
  EXPECT_EQ(error_of(calculate_vector_engine(bias, buffer_of(std::vector<int32_t>{5, -7}),
                                             buffers({{1, 2}, {1, 1}, {1, 1}}))),
            "the vector engine's BiasAdd takes 4 register buffers, not 3");

  // Every 4-byte value of the window is requantized; the input zero point plays no part.
  const VectorEngine requantize = engine(
      "TuRequantize", in_slice({2}),
      R"("clip": "None", "quantization_parameters": {"Some": {"input_element_type": {"Int32": {"quantization_info":
          {"quantization_parameters": [{"min": -1073741824.0, "max": 3221225471.0}], "axes": []}}},
          "filter_element_type": "None", "output_element_type": "RawInt32"}}, "morvanth_alu": "None")");
  // The range from -2^30 to 3 x 2^30 - 1 spans 2^32 - 1 steps, so the scale is 1 and the zero
  // point is -2^30. The values come out unchanged, so that zero point was not subtracted. Three
  // values come back although the shape has two.
  EXPECT_EQ(
      values_of<int32_t>(calculate_vector_engine(requantize, buffer_of(std::vector<int32_t>{1, -2, 3}), std::nullopt)),
      (std::vector<int32_t>{1, -2, 3}));

  const IrBuffer input = buffer_of(std::vector<int32_t>{1, 2});
  const auto identity = calculate_vector_engine(engine("Identity", in_slice({2})), input, std::nullopt);
  // Equal data pointers show that Identity passes the input's storage on and does not copy the
  // values.
  EXPECT_EQ(identity->buffer.as_slice().data(), input.as_slice().data());
}

}  // namespace
}  // namespace npu_ir
