// The outputs of tensor-unit executions and of their vector-engine passes, the pass's block in
// the printed command, and the flit sizes of stores into the vector register file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/testing/read_json_text.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/ve_pass/pass_print.h"
#include "npu-ir/ve_pass/pass_shapes.h"
#include "read_outcome.h"
#include "tu_record_fixtures.h"
#include "tu_stage_fixtures.h"

namespace npu_ir {
namespace command_outputs_test {

using npu_ir_common::BufferType;
using npu_ir_common::ElementKind;
using testing::kMultiShape;
using testing::read_or_fail;

// Starts from the global configuration and fixes the three widths that the expected texts in this
// file rest on. Changing one changes flit sizes or the lanes kept by a split.
npu_config::Config widths() {
  npu_config::Config config = npu_config::global_config();
  config.ve_max_access_width = 32;
  config.fetch_network_width = 32;
  config.sram_access_width = 32;
  return config;
}

// An axis of `size` elements of the label at `stride`, with the aliases given.
std::string strided_axis(std::string_view label, uint64_t size, uint64_t stride, std::string_view aliases = "") {
  // The aliases are pasted in as JSON, so several must already be joined by commas. A size of 2 at
  // stride 32 of label "w" prints as w_32=2.
  return fmt::format(R"({{"Axis": {{"kind": "Orig", "axis": {{"tag": {{"LabelStride": {{"label": {{"inner": "{}"}},
      "stride": {}}}}}, "offset": 0, "size": {}}}, "aliases": [{}]}}}})",
                     label, stride, size, aliases);
}

// 64 partitions, and four rows "h" of 64 elements "w" whose inner 32 are the lanes ("ve_way").
std::string lanes() {
  // The outer and inner alias of one name are what print as the <ve_way> marks around the lanes.
  constexpr std::string_view kWay = R"({"Outer": {"inner": "ve_way"}}, {"Inner": {"inner": "ve_way"}})";
  // The two "w" axes together count 64 elements: 2 steps of 32, each over 32 lanes. The position
  // is 32 x outer + inner, so they can print as one w_1=64 when nothing splits the lanes.
  return fmt::format(R"({{"shape": [["Partitioning", [{}]], ["InSlice", [{}, {}, {}]]], "packing": {{"map": []}},
      "tail_alignment": 8, "calculation_buffer_config": "NoConfig"}})",
                     testing::multi_shape_axis("p", 64), testing::multi_shape_axis("h", 4), strided_axis("w", 2, 32),
                     strided_axis("w", 32, 1, kWay));
}

// A pass over `lanes()` with the nodes given; `rest` replaces the members from "gen_branch" on.
std::string pass(std::string_view nodes, std::string_view input_type = R"("Float32")", bool write_log = false,
                 std::string_view output_shape = "null", std::string_view rhs_shapes = "[]",
                 std::string_view aug_branch = R"("WithNone")") {
  // The arguments follow the order of the members in the text, not that of the parameters. The
  // nodes go between brackets as they are, so an empty string is a pass without nodes and several
  // nodes are joined by the caller with commas.
  return fmt::format(R"({{"input_shape": {}, "input_element_type": {}, "rhs_shapes": {},
      "branch_log_shape": null, "cache_shape": null, "cache_element_type": null, "cache_size_in_8way": null,
      "original_shape": null, "output_shape": {}, "output_element_type": null, "nodes": [{}],
      "gen_branch": "WithNone", "aug_branch": {}, "write_log": {}, "is_split_concat_noop": false, "num_branch_ids": 1,
      "is_valid_count_simulated_by_branch": false, "cache_write_back_option": "WriteBack"}})",
                     lanes(), input_type, rhs_shapes, output_shape, nodes, aug_branch, write_log);
}

// The printed command shows unit 6 as FxpAdd. Without branches the node gets an empty list, which
// is not the same as a branch with an empty bitmap: the final-write cases tell the two apart.
std::string node(std::string_view op, std::string_view branches = "") {
  return fmt::format(R"({{"alu_id": 6, "pass_op": {}, "branches": [{}]}})", op, branches);
}

// The range is that of a signed 32-bit integer, from -2^31 to 2^31 - 1. Queries on it answer with
// the plain kind RawInt32.
constexpr std::string_view kInt32 =
    R"({"Int32": {"quantization_info": {"quantization_parameters": [{"min": -2147483648.0, "max": 2147483647.0}],
        "axes": []}}})";
constexpr std::string_view kUnary = R"({"Unary": {"op": "Exp"}})";
constexpr std::string_view kSplit = R"({"Split": {"mode": "Bypass"}})";
// A store in Blocking mode makes the reduction itself the pass's final write, with no WriteVrf
// node after it.
constexpr std::string_view kBlockingStore =
    R"({"LocalReduce": {"ops": ["LocalReduceAddF"], "reduce_axes": [{"inner": "h"}], "store": true,
        "store_mode": "Blocking"}})";
// The store flag is set here too, but this node does not count as a final write, so the flag alone
// does not decide.
constexpr std::string_view kSnoopStore =
    R"({"LocalReduce": {"ops": ["LocalReduceAddF"], "reduce_axes": [], "store": true, "store_mode": "Snoop"}})";

TEST(VePassQueries, ElementTypeAndFinalWrite) {
  const npu_config::testing::ScopedConfigOverride configured(widths());
  const std::string filter = node(R"({"Filter": {"is_reduce_last": false}})");
  // The result type follows the operation more than the input. Exp and BitOrF turn an Int32 input
  // into Float32, while AddFxp and AbsMaxI give RawInt32 from Float32. A filter keeps the type.
  // Float16 is returned as it stands by a pass without nodes but refused once a node has to work
  // on it.
  const struct {
    std::string json;
    std::string_view type;
  } types[] = {
      {pass(filter, kInt32), "RawInt32"},
      {pass(filter, R"("Float16")"), "error: not supported"},
      {pass("", R"("Float16")"), "Float16"},
      {pass(node(kUnary), kInt32), "Float32"},
      {pass(node(R"({"FpToFxp": {"int_width": 8}})")), "RawInt32"},
      {pass(node(R"({"Binary": {"op": "AddFxp", "position": [0, 1]}})")), "RawInt32"},
      {pass(node(R"({"Binary": {"op": "BitOrF", "position": [0, 1]}})"), kInt32), "Float32"},
      {pass(node(R"({"Binary": {"op": "AbsMaxI", "position": [0, 1]}})")), "RawInt32"},
  };
  for (const auto& c : types) {
    const auto type = output_element_type(read_or_fail<VePass>(c.json));
    // Errors get a prefix so that one column can hold both outcomes and a message cannot pass for
    // a type name.
    EXPECT_EQ(type ? fmt::format("{:?}", *type) : "error: " + type.error().message(), c.type) << c.json;
  }

  // The write is judged at the end of the pass: WriteVrf counts as the last node but not when a
  // unary node follows it. For a filter, a branch bitmap of 0 lets nothing through and gives
  // FilteredOut. A bitmap of 1, or no branch at all, gives None.
  const struct {
    std::string nodes;
    FinalWrite write;
  } writes[] = {
      {"", FinalWrite::None},
      {node(R"("WriteVrf")"), FinalWrite::WriteVrf},
      {node(R"("WriteVrf")") + "," + node(kUnary), FinalWrite::None},
      {node(kBlockingStore), FinalWrite::StoredLocalReduce},
      {node(kSnoopStore), FinalWrite::None},
      {node(R"({"Filter": {"is_reduce_last": false}})",
            R"({"operand": null, "operand2": null, "valid_branch_ids": {"ValidBitmap": {"bitmap": 0}}})"),
       FinalWrite::FilteredOut},
      {node(R"({"Filter": {"is_reduce_last": false}})",
            R"({"operand": null, "operand2": null, "valid_branch_ids": {"ValidBitmap": {"bitmap": 1}}})"),
       FinalWrite::None},
      {node(R"({"Filter": {"is_reduce_last": false}})"), FinalWrite::None},
  };
  for (const auto& c : writes) EXPECT_EQ(final_write(read_or_fail<VePass>(pass(c.nodes))), c.write) << c.nodes;
}

TEST(VePassQueries, OutputShapes) {
  const npu_config::testing::ScopedConfigOverride configured(widths());
  // A Bypass split keeps half of the lanes; the labels of the walk are gone from the output.
  EXPECT_EQ(fmt::format("{}", output_shape(read_or_fail<VePass>(pass(node(kSplit)))).value()),
            "[ Partitioning: [p_1=64] | InSlice: [h_1=4, w_32=2, [[w_1=16]+16]=32] ] (8)");
  // The pass carries an output shape of its own here, and that shape is returned in place of the
  // one its nodes would give from lanes().
  EXPECT_EQ(
      fmt::format("{}",
                  output_shape(read_or_fail<VePass>(pass(node(kUnary), R"("Float32")", false, kMultiShape))).value()),
      "[ InSlice: [] ] (8)");
  EXPECT_EQ(
      output_shape(read_or_fail<VePass>(pass(node(R"({"Filter": {"is_reduce": true, "is_reduce_last": false}})"))))
          .error()
          .message(),
      "cannot find group");
  // The outer value() is for failure and the optional inside it for a pass that does not write to
  // the register file. The unary pass below succeeds with an empty optional.
  const auto vrf = vrf_output(read_or_fail<VePass>(pass(node(R"("WriteVrf")")))).value();
  ASSERT_TRUE(vrf);
  EXPECT_EQ(vrf->buffer_type, BufferType::Vrf);
  EXPECT_FALSE(vrf_output(read_or_fail<VePass>(pass(node(kUnary)))).value());
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Only the first match changes. If `from` does not occur, find gives npos and
  // std::string::replace throws std::out_of_range, so a case cannot silently run on unchanged
  // text.
  return text.replace(text.find(from), from.size(), to);
}

TEST(VePassQueries, RepeatedPassesShapeAsWhenFirstMet) {
  // Output shapes are kept for the passes shaped last: a pass that differs from one shaped just
  // before only in its input shape, where shape equality does not look (the tail alignment, the
  // calculation buffer), in one node, in having an original shape or in the configuration is
  // shaped anew, in both rounds.
  npu_config::Config narrow = widths();
  // With 32 lanes, a Bypass split pads by half the access width: a width of 32 leaves 16 + 16, and
  // a width of 16 leaves 24 + 8. The same stored pass therefore needs two different answers.
  narrow.ve_max_access_width = 16;
  const std::string bypass = pass(node(kSplit));
  // The reduced "h" padded from 3 to 4: only a pass with an original shape may trim it.
  const std::string reduce =
      replaced(pass(node(kBlockingStore)), testing::multi_shape_axis("h", 4),
               fmt::format(R"({{"Pack": {{"sub_shape": {{"lpad": 0, "axes": [{}], "rpad": 1}}, "aliases": []}}}})",
                           testing::multi_shape_axis("h", 3)));
  // Most rows differ from the first in one respect. The last two share their nodes and input
  // shape: with an original shape the padded "h" is reduced away and w_1=64 remains, without one
  // the padding is an error. Each must get its own result even though the other was shaped right
  // beside it.
  const struct {
    std::string json;
    npu_config::Config config;
    std::string_view shape;
  } cases[] = {
      {bypass, widths(), "[ Partitioning: [p_1=64] | InSlice: [h_1=4, w_32=2, [[w_1=16]+16]=32] ] (8)"},
      {replaced(bypass, testing::multi_shape_axis("h", 4), testing::multi_shape_axis("h", 2)), widths(),
       "[ Partitioning: [p_1=64] | InSlice: [h_1=2, w_32=2, [[w_1=16]+16]=32] ] (8)"},
      {replaced(bypass, R"("tail_alignment": 8)", R"("tail_alignment": 4)"), widths(),
       "[ Partitioning: [p_1=64] | InSlice: [h_1=4, w_32=2, [[w_1=16]+16]=32] ] (4)"},
      {replaced(bypass, R"("NoConfig")", R"("TileAsStrideZero")"), widths(),
       "[ Partitioning: [p_1=64] | InSlice: [h_1=4, w_32=2, [[w_1=16]+16]=32] ] (8), calc_buffer: TileAsStrideZero"},
      {pass(node(R"({"Split": {"mode": "Buffering"}})")), widths(),
       "[ Partitioning: [p_1=64] | InSlice: [h_1=4, w_1=64] ] (8)"},
      {bypass, narrow, "[ Partitioning: [p_1=64] | InSlice: [h_1=4, w_32=2, [[w_1=24]+8]=32] ] (8)"},
      {replaced(reduce, R"("original_shape": null)", R"("original_shape": {"inner": []})"), widths(),
       "[ Partitioning: [p_1=64] | InSlice: [w_1=64] ] (8)"},
      {reduce, widths(), "error: reduce axis should not have padding"},
  };
  // In the second round every pass has been shaped before, so a result kept under too few of its
  // inputs would come back for the wrong case.
  for (const int round : {1, 2}) {
    for (const auto& c : cases) {
      // Made inside the loop body, so it ends before the next case sets its own configuration.
      const npu_config::testing::ScopedConfigOverride configured(c.config);
      const auto shape = output_shape(read_or_fail<VePass>(c.json));
      EXPECT_EQ(shape ? fmt::format("{}", *shape) : "error: " + shape.error().message(), c.shape)
          << "round " << round << ": " << c.json;
    }
  }
}

// A TuExec whose fetch reads RawInt8, with the pass, commit target and execution count given.
std::string tu_exec(std::string_view pass_op, std::string_view commit_to, uint64_t num_exec = 1) {
  // The text has no "context_id", which then reads as Random. The output shape is always lanes(),
  // whatever the pass would produce, and tests that need another one replace it after reading.
  return fmt::format(R"({{"fetch_unit": {{"fetch_sequencer": {{"Base": {}}}, "fetch_network": {}}},
      "operation_unit": null, "global_adder_tree": null, "pass_op": {}, "cast_compaction": null,
      "transpose_engine": null, "commit_to": {}, "output_shape": {}, "context": "Sub", "num_exec": {},
      "loop_axes": [], "fill_output_zero": false}})",
                     testing::fetch_sequencer(R"(, "fetch_size_mode": {"CustomFetchSize": {"fetch_size": 16}})"),
                     testing::fetch_network(), pass_op, commit_to, lanes(), num_exec);
}

constexpr std::string_view kVrf =
    R"({"Vrf": {"write_to_vector_register_file": {"data_offset": 0, "rf_size": 8, "write_row_offset": 0,
        "write_row_stride": 1}}})";

TEST(TuExecOutputs, MainOutputsAndBranchLogs) {
  const npu_config::testing::ScopedConfigOverride configured(widths());
  // Four executions add an axis exec_1=4 in front of the in-slice axes, so the main output holds
  // four times the elements of the stored output shape.
  const auto repeated = read_or_fail<CommandTuExec>(tu_exec("null", R"("None")", 4));
  EXPECT_EQ(fmt::format("{}", repeated.main_output_shape().value()),
            "[ Partitioning: [p_1=64] | InSlice: [exec_1=4, h_1=4, w_32=2, <ve_way>w_1=32<ve_way>] ] (8)");
  // As with vrf_output, the result wraps an optional. With no pass and no cast, the element type
  // is the one the fetch delivers, RawInt8, and a commit target of "None" still gives an Sram
  // output.
  const auto none = repeated.main_output().value();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->buffer_type, BufferType::Sram);
  EXPECT_EQ(none->element_type, ElementKind::RawInt8);

  const std::string trf = fmt::format(R"({{"Trf": {{"write_to_tensor_register_file": {{"write_to_register_file": {},
      "mac_rows": 4, "output_shape": {}}}}}}})",
                                      testing::write_to_register_file(), kMultiShape);
  // The same command with another commit target: the target decides the buffer type of the main
  // output.
  const auto in_trf = read_or_fail<CommandTuExec>(tu_exec("null", trf)).main_output().value();
  ASSERT_TRUE(in_trf);
  EXPECT_EQ(in_trf->buffer_type, BufferType::Trf);

  // A storing Blocking reduction leaves no main output; the branch log stays.
  const auto stored = read_or_fail<CommandTuExec>(tu_exec(pass(node(kBlockingStore), R"("Float32")", true), kVrf));
  // write_log is true in this pass, and that is where the branch log comes from. It is RawInt4
  // whatever the pass computes on.
  const CommandOutputTensors outputs = stored.output_tensors().value();
  EXPECT_FALSE(outputs.main_output);
  EXPECT_TRUE(outputs.vacc_outputs.empty());
  ASSERT_TRUE(outputs.branch_log_output);
  EXPECT_EQ(outputs.branch_log_output->element_type, ElementKind::RawInt4);
  EXPECT_EQ(outputs.branch_log_output->buffer_type, BufferType::Vrf);
  // The pointers are compared by address: tensors() points at the members of `outputs`, so the
  // list is good only while that object lives.
  EXPECT_EQ(outputs.tensors(), (std::vector<const npu_ir_common::TensorLike*>{&*outputs.branch_log_output}));

  const auto written =
      read_or_fail<CommandTuExec>(tu_exec(pass(node(kUnary) + "," + node(R"("WriteVrf")"), kInt32, true), kVrf));
  // A final WriteVrf leaves a main output next to the log. Its type is that of the pass result,
  // Float32 after Exp on an Int32 input. tensors() lists the main output first, then the log.
  const CommandOutputTensors both = written.output_tensors().value();
  ASSERT_TRUE(both.main_output && both.branch_log_output);
  EXPECT_EQ(both.main_output->element_type, ElementKind::Float32);
  EXPECT_EQ(both.tensors(),
            (std::vector<const npu_ir_common::TensorLike*>{&*both.main_output, &*both.branch_log_output}));
  // A pass that cannot be shaped is an error, not an output.
  const auto unshaped = read_or_fail<CommandTuExec>(tu_exec(
      pass(node(R"({"Filter": {"is_reduce": true, "is_reduce_last": false}})") + "," + node(R"("WriteVrf")")), kVrf));
  EXPECT_EQ(unshaped.output_tensors().error().message(), "cannot find group");
  // When both the shape and the element type fail, the shape's error is the one reported.
  const auto untyped_vrf = read_or_fail<CommandTuExec>(
      tu_exec(pass(node(R"({"Filter": {"is_reduce": true, "is_reduce_last": false}})") + "," + node(R"("WriteVrf")"),
                   R"("Float16")"),
              kVrf));
  // The Float16 input of a pass with nodes would fail with "not supported". Seeing the group
  // message shows that the shape is worked out first.
  EXPECT_EQ(untyped_vrf.main_output().error().message(), "cannot find group");
  auto untyped = read_or_fail<CommandTuExec>(tu_exec(pass(node(kUnary), R"("Float16")"), kVrf, 2));
  // The shape keeps a partitioning class but has no in-slice class, so the axis for the two
  // executions has no place to go and the shape fails. The Float16 input makes the element type
  // fail as well.
  untyped.output_shape = npu_ir_common::MultiShape::from_class_axes({{npu_ir_common::AxisClass::Partitioning, {}}});
  const auto no_in_slice = untyped.main_output_shape();
  // Stops here unless the shape failed, because error() is read next. Comparing the two messages
  // keeps the wording of the error out of this test.
  ASSERT_FALSE(no_in_slice);
  EXPECT_EQ(untyped.main_output().error().message(), no_in_slice.error().message());
}

TEST(TuExecOutputs, ThePassBlockOfThePrintedCommand) {
  const npu_config::testing::ScopedConfigOverride configured(widths());
  // The pass gets one right-hand shape from register file 0 and a counting branch with a group of
  // 8. These print as the "VrfId(0):" line and as "aug_branch: count 8".
  const auto command = read_or_fail<Command>(fmt::format(
      R"({{"TuExec": {{"inner": {}}}}})", tu_exec(pass(node(kUnary) + "," + node(kSplit), R"("Float32")", false, "null",
                                                       fmt::format(R"([[{{"Vrf": {{"id": 0}}}}, {}]])", kMultiShape),
                                                       R"({"WithCount": {"group_size": 8}})"),
                                                  R"("None")")));
  // Only the end of the text is compared, from the fetch's last line on. After the split the 32
  // lanes print as a padded pair, [[]+1]=2, over 16 lanes. This is the same half that output_shape
  // gives as [[w_1=16]+16]=32, but here the walk's labels are still shown.
  const std::string text = fmt::format("{}", command);
  // The split changes the shape, the unary node does not.
  EXPECT_TRUE(text.ends_with(
      "(channels: 1 = flit_length: 32)\n\n"
      "ve_pass:\n"
      "gen_branch: none\n"
      "aug_branch: count 8\n"
      "is_valid_count_simulated_by_branch: false\n"
      "VrfId(0): [ InSlice: [] ] (8)\n"
      "[ Partitioning: [p_1=64] | InSlice: [h_1=4, w_32=2, <ve_way>w_1=32<ve_way>] ] (8)\n"
      "FxpAdd: exp \n"
      "FxpAdd: SplitBypass \n"
      "[ Partitioning: [p_1=64] | InSlice: [h_1=4, w_32=2, [[]+1]=2, <ve_fp_way>w_1=16<ve_fp_way>] ] (8)\n"
      "\nAll filtered\n"
      "context: Sub, id: Random\n"))
      << text;

  // The first node stays printable and only its copy gets a unit number that names no unit, so the
  // failure comes in the middle of the walk.
  VePass broken = read_or_fail<VePass>(pass(node(kUnary)));
  broken.nodes.push_back(broken.nodes[0]);
  broken.nodes[1].alu_id = StoredAluId{31};
  std::string out;
  EXPECT_EQ(print_pass(out, broken).error().message(), "AluId(31) is not alu id");
  // The lines written before the error stay in the caller's string, so a caller has to look at the
  // result to know whether the text is complete.
  EXPECT_TRUE(out.ends_with("FxpAdd: exp \n")) << out;
}

TEST(StoVrfSizes, FlitAndSkipSizesFollowTheContext) {
  const npu_config::testing::ScopedConfigOverride configured(widths());
  CommandStoVrf store;
  // The skip size is this count times the flit size. In a dual-channel main context a flit is 2 x
  // 32 = 64 bytes and the skip 3 x 64 = 192. In a sub context it is 32 and 3 x 32 = 96.
  store.write_skip_flit_count = 3;
  store.execution_context = execution_context::Main{true};
  EXPECT_EQ(store.flit_size(), 64U);
  EXPECT_EQ(store.write_skip_size().value(), 192U);
  store.execution_context = execution_context::Sub{};
  EXPECT_EQ(store.flit_size(), 32U);
  EXPECT_EQ(store.write_skip_size().value(), 96U);
  // 2^60 flits of 32 bytes are 2^65 bytes. In 64 bits the product would wrap to 0, so the size has
  // to be an error.
  store.write_skip_flit_count = uint64_t{1} << 60;
  EXPECT_FALSE(store.write_skip_size());
}

}  // namespace command_outputs_test
}  // namespace npu_ir
