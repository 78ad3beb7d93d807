// The shapes the later stages of a tensor-unit pass derive: the global adder tree's contraction,
// promotion and padding, the local vector reduce tree's groups and cast compaction's flits.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/global_adder_tree.h"
#include "npu-ir/tu_commands/local_vector_reduce_tree.h"
#include "npu-ir/tu_commands/stage_records.h"
#include "read_outcome.h"
#include "tu_stage_fixtures.h"

namespace npu_ir {
namespace {

using testing::check_reads;
using testing::outcome;

// Builds stage records from JSON text, calls their shape derivations and compares the printed
// result with a literal. Helpers such as this one fold success and failure into one string, the
// failure behind "error: ", so that a case table needs a single expected column. Text that is
// meant to fail goes through check_reads or a helper that returns the read error, while read_stage
// serves records that must read. The reduce tree and cast tests override the global configuration
// first, because their expected sizes follow from its widths.
std::string output_of(const GlobalAdderTree& tree) {
  const auto shape = tree.output_shape();
  return shape ? fmt::format("{}", *shape) : "error: " + shape.error().message();
}

// One output_padding entry in its stored form: an array of exactly three items, the axis label,
// the elements added before and the elements added after.
std::string padding(std::string_view label, uint64_t before, uint64_t after) {
  return fmt::format(R"([{{"Label": {{"inner": {{"inner": "{}"}}}}}}, {}, {}])", label, before, after);
}

// Over [a=2, b=4, c=8] | [x=16, y=32], contracting b and c.
TEST(GlobalAdderTree, OutputShapesOfPromotionAndPadding) {
  // In the row that promotes x with this destination, x takes position 2 and b=4 stays at position
  // 1. The row that promotes y without destinations gives [a=2, y=32], with b and c both gone.
  const std::string partial = R"(, "promotion_info": {"PartialBroadcast": {"destinations": [2]}})";
  // With nothing promoted and no padding, the contracted axes stay in the printed shape. Padding
  // takes them out and widens a kept axis: a=2 with 1 before and 1 after gives 4, and two entries
  // for the same axis add up, 2+1+0+2+3 = 8. Padding c therefore fails, since only a is left to
  // pad.
  const struct {
    std::string_view promoted;
    std::string rest;
    std::string output;
  } cases[] = {
      {"[]", "", "[] | [] | [a=2, b=4, c=8] | [x=16, y=32] | [](8)"},
      {"[]", partial, "[] | [] | [a=2, b=4, c=8] | [x=16, y=32] | [](8)"},
      {"[1]", "", "[] | [] | [a=2, y=32] | [x=16] | [](8)"},
      {"[0]", partial, "[] | [] | [a=2, b=4, x=16] | [y=32] | [](8)"},
      {"[1, 0]", "", "[] | [] | [a=2, y=32, x=16] | [] | [](8)"},
      {"[]", fmt::format(R"(, "output_padding": [{}])", padding("a", 1, 1)), "[] | [] | [a=4] | [x=16, y=32] | [](8)"},
      {"[]", fmt::format(R"(, "output_padding": [{}, {}])", padding("a", 1, 0), padding("a", 2, 3)),
       "[] | [] | [a=8] | [x=16, y=32] | [](8)"},
      {"[]", fmt::format(R"(, "output_padding": [{}])", padding("c", 1, 1)),
       "error: cannot find padding target axis c in output partitioning ([a=2])"},
  };
  for (const auto& c : cases) {
    const GlobalAdderTree tree = testing::read_stage<GlobalAdderTree>(testing::global_adder_tree(2, c.rest, c.promoted));
    EXPECT_EQ(output_of(tree), c.output) << c.promoted << c.rest;
  }

  // Contracting no axis is valid: the shape is unchanged, no position is broadcast to, and the
  // contraction size is the empty product 1. The same record shows the defaults of the members the
  // fixture leaves out.
  const GlobalAdderTree none = testing::read_stage<GlobalAdderTree>(testing::global_adder_tree(0));
  EXPECT_EQ(output_of(none), "[] | [] | [a=2, b=4, c=8] | [x=16, y=32] | [](8)");
  EXPECT_EQ(none.broadcast_positions().value(), std::vector<uint64_t>{});
  EXPECT_EQ(none.contraction_size().value(), 1U);
  EXPECT_EQ(none.promotion_info, PromotionInfo(promotion_info::None{}));
  EXPECT_EQ(none.valid_count, ValidCountInfo(valid_count_info::None{}));
  EXPECT_TRUE(none.output_padding.empty());
  EXPECT_EQ(none.context, ExecutionContext(execution_context::Main{false}));
  EXPECT_EQ(none.context_id, ContextId(context_id::Random{}));

  // The contracted axes are the last two of the partitioning, b and c at positions 1 and 2, so the
  // contraction size is 4 * 8 = 32.
  const GlobalAdderTree two = testing::read_stage<GlobalAdderTree>(testing::global_adder_tree(2));
  EXPECT_EQ(two.broadcast_positions().value(), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(two.contraction_size().value(), 32U);
  // Two promoted axes fill both contracted positions, which leaves none to broadcast to. The
  // second member of each pair follows the promoted list, 1 then 0.
  const GlobalAdderTree promoted = testing::read_stage<GlobalAdderTree>(testing::global_adder_tree(
      2, R"(, "promotion_info": {"PartialBroadcast": {"destinations": [2, 1, 0]}})", "[1, 0]"));
  EXPECT_EQ(promoted.broadcast_positions().value(), std::vector<uint64_t>{});
  EXPECT_EQ(promoted.promotion_pairs().value(), (std::vector<std::pair<uint64_t, uint64_t>>{{2, 1}, {1, 0}}));
}

// These records read without error; the limits are checked when a shape or position is derived.
TEST(GlobalAdderTree, RecordsTheDerivationsCannotServeAreRefused) {
  const struct {
    uint64_t n;
    std::string_view promoted;
    std::string error;
  } cases[] = {
      {4, "[]", "num_contraction_axes (4) exceeds the partitioning axes of the global adder tree's input (3)"},
      {1, "[2]", "promoted axis 2 is not below the in-slice axes of the global adder tree's input (2)"},
      {1, "[1, 1]", "promoted axis 1 is listed twice"},
  };
  // Each derivation must report the same message, so a caller sees the same refusal whichever one
  // it asks first.
  for (const auto& c : cases) {
    const GlobalAdderTree tree = testing::read_stage<GlobalAdderTree>(testing::global_adder_tree(c.n, "", c.promoted));
    EXPECT_EQ(output_of(tree), "error: " + c.error);
    EXPECT_EQ(tree.broadcast_positions().error().message(), c.error);
    EXPECT_EQ(tree.promotion_pairs().error().message(), c.error);
  }
  // The base is set on the record after reading because global_adder_tree always writes 0 there.
  GlobalAdderTree shifted = testing::read_stage<GlobalAdderTree>(testing::global_adder_tree(1));
  shifted.input_shape.in_slice_shape.base = 3;
  EXPECT_EQ(output_of(shifted),
            "error: the in-slice part of a buffer shape has base 3, which a buffer shape cannot hold");
  // The three faults come back together under their own keys, so reading goes on after the first
  // one. The padding entry has two items instead of three, and the variant name stands without the
  // destinations it needs.
  check_reads({
      {outcome<GlobalAdderTree>,
       testing::global_adder_tree(1, R"(, "output_padding": [[{"Label": {"inner": {"inner": "a"}}}, 1]],
          "promotion_info": "PartialBroadcast", "context": null)"),
       "error: field errors (output_padding: invalid value (an array of length 3 expected), promotion_info: missing "
       "enum variant content, context: invalid value (enum variant expected))"},
  });
}

// Reads directly instead of through read_stage, which would record a test failure for the rows
// that expect a read error. Read errors and derivation errors are distinct kinds, each turned to
// text in its own way.
std::string reduced(std::string_view rest) {
  const auto tree = base::testing::read_json_text<LocalVectorReduceTree>(testing::local_vector_reduce_tree(rest));
  if (!tree) return "error: " + base::json::to_string(tree.error());
  const auto shape = tree->output_shape();
  return shape ? fmt::format("{}", *shape) : "error: " + shape.error().message();
}

TEST(LocalVectorReduceTree, GroupsOfHalfTheAccessWidth) {
  // Starts from a copy of the current configuration so that only the width differs. The override
  // is a named local and so lasts until the test ends, covering each derivation below.
  npu_config::Config config = npu_config::global_config();
  config.ve_max_access_width = 8;
  const npu_config::testing::ScopedConfigOverride configured(config);
  // Half of the width 8 is 4, and the tail is 4 / group_size in whole numbers: 2 gives 2, 1 gives
  // 4 and 8 gives 0. A size of 0 is refused instead of divided by. An acc_groups of null acts as
  // if left out, while 0 still makes an axis. The last row repeats contraction_mode, already
  // written by the fixture, and expects the later value to count.
  const struct {
    std::string_view rest;
    std::string_view output;
  } cases[] = {
      {"", "[] | [] | [] | [] | [None=1](8)"},
      {R"(, "group_size": 2, "acc_groups": 3)", "[] | [] | [] | [None=3] | [None=2](8)"},
      {R"(, "group_size": 1, "acc_groups": null, "fxp_shift_rounding_mode": null)", "[] | [] | [] | [] | [None=4](8)"},
      {R"(, "group_size": 8, "acc_groups": 16)", "[] | [] | [] | [None=16] | [None=0](8)"},
      {R"(, "acc_groups": 0)", "[] | [] | [] | [None=0] | [None=1](8)"},
      // A rounding mode keeps the input's shape whatever the groups.
      {R"(, "group_size": 2, "acc_groups": 3, "fxp_shift_rounding_mode": "KeepSticky")",
       "[] | [] | [] | [None=3] | [](8)"},
      {R"(, "group_size": 0)", "error: a local vector reduce tree's group_size is 0"},
      {R"(, "context": null)", "error: field errors (context: invalid value (enum variant expected))"},
      {R"(, "group_size": 1.0, "contraction_mode": "LvSub")",
       "error: field errors (contraction_mode: unknown enum variant, group_size: conversion not supported)"},
  };
  for (const auto& c : cases) EXPECT_EQ(reduced(c.rest), c.output) << c.rest;

  // A variant without content reads from its bare name or from an object keyed by it, whose value
  // is ignored. With two keys the first one decides.
  check_reads({
      {outcome<FxpShiftRoundingMode>, R"("AwayFromZero")", "AwayFromZero"},
      {outcome<FxpShiftRoundingMode>, R"({"AwayFromZero": null})", "AwayFromZero"},
      {outcome<FxpShiftRoundingMode>, R"({"ToNearestEven": 1, "KeepSticky": 2})", "ToNearestEven"},
  });
}

// The record itself must read; an "error: " result here comes from printing, which needs the
// derived shapes.
std::string compacted(std::string_view output_element_type, uint64_t count, uint64_t size = 8) {
  const auto cast = testing::read_stage<CastCompaction>(testing::cast_compaction(output_element_type, count, size));
  std::string text;
  const auto printed = cast.print(text);
  return printed ? text : "error: " + printed.error().message();
}

TEST(CastCompaction, FlitsPaddedToWholeOutputFlits) {
  // Both widths enter the result: 8 is the input flit in elements, and 32 bytes make the output
  // flit.
  npu_config::Config config = npu_config::global_config();
  config.ve_max_access_width = 8;
  config.fetch_network_width = 32;
  const npu_config::testing::ScopedConfigOverride configured(config);
  const auto cast = testing::read_stage<CastCompaction>(testing::cast_compaction("Bfloat16", 1, 5));
  // The input type is not stored but derived from the output type: bf16 implies f32. Four bytes
  // shrinking to two give the ratio 2.
  EXPECT_EQ(cast.input_element_type().value(), npu_ir_common::ElementType(npu_ir_common::ElementKind::Float32));
  EXPECT_EQ(cast.compaction_ratio().value(), 2U);
  EXPECT_EQ(cast.compacted_flit_size().value(), 8U);
  EXPECT_EQ(cast.full_flit_size().value(), 16U);
  const npu_ir_common::MultiShape output = cast.output_shape().value();
  // Five elements padded to a flit of 8, that flit padded to 16; 16 bfloat16 elements in 32 bytes.
  EXPECT_EQ(output.in_slice_volume().value(), 16U);
  EXPECT_EQ(output.tail_alignment, 16U);
  EXPECT_EQ(compacted("Bfloat16", 1, 5),
            "input [ InSlice: [i_1=5] ] (8)\ncompaction_count: 1, output_element_type: bf16\n"
            "output [ InSlice: [[[i_1=5]+11]=16] ] (16)\n");
  // A count equal to the ratio packs whole flits and keeps the alignment.
  EXPECT_EQ(compacted("RawInt8", 4, 32),
            "input [ InSlice: [i_1=32] ] (8)\ncompaction_count: 4, output_element_type: raw_i8\n"
            "output [ InSlice: [i_1=32] ] (8)\n");

  // An unsupported output type also passes reading and fails only when the input type has to be
  // derived.
  EXPECT_EQ(compacted("Float32", 1), "error: unsupported output element type f32");
  EXPECT_EQ(compacted("RawInt4", 0), "error: a cast compaction's compaction_count is 0");
  // The debug form never fails as a whole: it shows each derived value as Ok or Err beside the
  // stored ones. Searching for a part keeps the input shape's text out of the comparison.
  const std::string rendered =
      fmt::format("{:?}", testing::read_stage<CastCompaction>(testing::cast_compaction("Float32", 1)));
  EXPECT_NE(rendered.find(", input_element_type: Err(unsupported output element type f32), output_shape: "
                          "Err(unsupported output element type f32), output_element_type: Float32, "
                          "compaction_count: 1, context_id: Random }"),
            std::string::npos)
      << rendered;
  EXPECT_NE(fmt::format("{:?}", cast).find(", input_element_type: Ok(Float32), output_shape: Ok("), std::string::npos);
}

}  // namespace
}  // namespace npu_ir
