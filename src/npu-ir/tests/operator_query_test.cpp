#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operator_test_support.h"
#include "tu_record_fixtures.h"

namespace npu_ir {
namespace {

using namespace testing;

std::vector<TensorIndex> tensors(std::initializer_list<uint64_t> values) {
  std::vector<TensorIndex> out;
  for (const uint64_t value : values) out.push_back(TensorIndex{value});
  return out;
}

// A graph object with `inputs` as its input list.
std::string graph(std::string_view inputs) {
  return fmt::format(R"({{"tensors": {{"inner": {{}}}}, "inputs": {}, "outputs": [],
      "operators": {{"operators": {{}}, "next_operator_index": 0}}, "hidden_outputs": []}})",
                     inputs);
}

std::string repeat(std::string_view inputs, std::string_view inner_inputs, std::string_view sparsities) {
  return fmt::format(R"({{"Repeat": {{"inputs": {}, "outputs": [20], "inner": {}, "repeat_count": 2,
      "inner_sparsities": {}}}}})",
                     inputs, graph(inner_inputs), sparsities);
}

const std::string kSparseWithLength = fmt::format(
    R"({{"Sparse": {{"valid_pattern": {{"Linear": {{"axis": {}}}}}, "batch_axes": [{}], "valid_len": 7}}}})",
    pattern_axis("s", 16), pattern_axis("b", 2));

std::string morvanth_command(std::string_view context, std::string_view outputs) {
  return fmt::format(
      R"({{"MorvanthCommand": {{"inner": {{"Concat": {{"inner": {{"output_shape": {},
          "element_type": "RawInt8", "axis": 0, "offsets": []}}}}}}, "context": {},
          "outputs": {}}}}})",
      testing::buffer_shape(), context, outputs);
}

std::string command_context(std::string_view sram_inputs, std::string_view trf) {
  return fmt::format(R"({{"sram_inputs": {}, "trf": {}, "ve_rhs_scalar_reg_srams": [], "ve_rhs_vrfs": [],
      "ve_rhs_vacc": null, "lookup_table": [], "fetch_custom_base": null, "commit_custom_base": null,
      "custom_snoop_bitmap": [], "custom_padding": null, "branch_log": null, "vrf_cache_scratchpad": null,
      "trf_scratchpad": null, "shared_input": null, "zero_points": null}})",
                     sram_inputs, trf);
}

constexpr std::string_view kVaccOutputs = R"({"main_output": null, "vacc_outputs": [8, 9], "branch_log_output": null})";

TEST(OperatorQueries, InputsAndOutputsByKind) {
  const struct {
    std::string json;
    std::vector<TensorIndex> inputs;
    std::vector<TensorIndex> outputs;
  } cases[] = {
      {R"({"Noop": {"input": 3, "output": 4}})", tensors({3}), tensors({4})},
      {R"({"Concatenation": {"inputs": [], "output": 4, "axis": 0}})", {}, tensors({4})},
      {R"({"Scatter": {"table": 1, "updates": 2, "indices": 3, "output": 4, "axis": 0}})", tensors({1, 2, 3}),
       tensors({4})},
      {R"({"LowLevelTuContraction": {"input": 1, "filter": 2, "vrfs": [5, 6], "output": 3, "inner": )" +
           minimal_json<TuContractionAxes>() + R"(,
           "tail_padding": [0, 0], "reduce_mode": "Add", "slidings": [], "vector_ops": null,
           "acc_major_mode": "RowMajor", "input_zero_point": {"Constant": -128}, "filter_zero_point": {"Tensor": 9},
           "segment_info": {"separate_vector_ops": false, "segments": []}}})",
       tensors({1, 2, 9, 5, 6}), tensors({3})},
      {morvanth_command(command_context("[1, 2]", "5"), kVaccOutputs), tensors({1, 2, 5}), tensors({8, 9})},
      {morvanth_command(command_context("[]", "null"), kVaccOutputs), {}, tensors({8, 9})},
      {fmt::format(R"({{"MorvanthCommandSpec": {{"trf_mode": "Full", "inner": {}}}}})",
                   morvanth_command(command_context("[4]", "null"), kVaccOutputs)),
       tensors({4}), tensors({8, 9})},
      {repeat("[10, 11, 12, 13]", "[0, 1]", fmt::format(R"([{}, "None"])", kSparseWithLength)),
       tensors({10, 11, 7, 12, 13}), tensors({20})},
      // A trailing partial chunk is left out; a sparse repetition without a length adds nothing.
      {repeat(
           "[10, 11, 12, 13, 14]", "[0, 1]",
           R"(["None", {"Sparse": {"valid_pattern": {"NonZero": {"axis": 0}}, "batch_axes": [], "valid_len": null}}])"),
       tensors({10, 11, 12, 13}), tensors({20})},
      {repeat("[]", "[0, 1, 2]", "[]"), {}, tensors({20})},
      {R"({"ScheduledSubGraph": {"inputs": [1], "outputs": [2], "input_buffer_types": [], "output_buffer_types": [],
           "reserved_area": {"Sram": 7, "Dram": 5}, "inner_scheduled_operators": [], "inner_tensors": {"inner": {}},
           "inner_allocs": {}, "inner_lifetimes": [], "inner_inputs": [], "inner_outputs": [], "subgraph_id": 0,
           "inner_cycles": 0}})",
       tensors({1, 5, 7}), tensors({2})},
      {R"({"Einsum": {"inputs": [1, 2], "output": 3, "input_equations": ["ij", "jk"], "output_equation": "ik",
           "bias_opt": 4, "bias_equation": "k"}})",
       tensors({1, 2}), tensors({3})},
      {fmt::format(R"({{"AttentionKernel": {{"query": 1, "key": 2, "mask": 3, "value": 4, "output": 5,
           "qk_qparams": [6], "qkv_qparams": [7, 8], "qk_einsum": {0}, "mask_by_where": true,
           "mask_tagged_shape": {{"inner": []}}, "key_sequence_label": {{"inner": "k"}}, "scale": 0.125,
           "qkv_einsum": {0}, "sparsity": "None"}}}})",
                   kEmptyKernel),
       tensors({1, 2, 6, 3, 4, 7, 8}), tensors({5})},
      {R"({"DmaCommandGather": {"input": 1, "indices": 2, "sparsity": 3, "shared_input": 4, "output": 5,
           "dma_request": [], "is_last": false, "read_ratio": 0, "sparse_ratio": 0}})",
       tensors({1, 2, 3, 4}), tensors({5})},
      {fmt::format(R"({{"TacticKernel": {{"inputs": [1], "output": 2, "inner": {{"inner": {}, "kind": "Elementwise",
           "sparsity": {{"Sparse": {{"valid_pattern": {{"Linear": {{"axis": {}}}}}, "batch_axes": [], "valid_len": 6}}}}}}}}}})",
                   kEmptyKernel, pattern_axis("s", 16)),
       tensors({1, 6}), tensors({2})},
      // The valid length may also stand inside a causal square.
      {fmt::format(R"({{"SymTacticKernel": {{"inputs": [1], "output": 2, "inner": {{"inner": {}, "kind": "ReduceByVe",
           "sparsity": {{"Sparse": {{"valid_pattern": {{"CausalSquare": {{"axis1": {}, "axis2": {}, "batch_axes": [{}],
                                                                      "valid_len": 5}}}}}}}}}}}}}})",
                   kEmptyKernel, pattern_axis("q", 128), pattern_axis("k", 128), pattern_axis("b", 4)),
       tensors({1, 5}), tensors({2})},
      {R"({"Aten": {"inputs": [1], "outputs": [2, 3], "inner": "Relu"}})", tensors({1}), tensors({2, 3})},
      // A rewriter's operation adds the tensors it names after the inputs.
      {R"({"ModelRewriter": {"inputs": [1], "output": 2, "inner": {"SparseSelect": {"indices": [7], "axis": 1,
           "dummy_index": -1, "index_group_size": 4}}}})",
       tensors({1, 7}), tensors({2})},
      {R"({"ModelRewriter": {"inputs": [1], "output": 2, "inner": {"ValidCount": {"valid_count_tensors": [5, 6],
           "sparse_axes": [0]}}}})",
       tensors({1, 5, 6}), tensors({2})},
      {R"({"ModelRewriter": {"inputs": [1], "output": 2, "inner": {"GatherI32": {"dim": 0, "sparse_grad": false}}}})",
       tensors({1}), tensors({2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const OperatorOption op = option(c.json);
    const auto inputs = op.inputs();
    ASSERT_TRUE(inputs.has_value()) << inputs.error().message();
    EXPECT_EQ(*inputs, c.inputs);
    const auto outputs = op.outputs();
    ASSERT_TRUE(outputs.has_value()) << outputs.error().message();
    EXPECT_EQ(*outputs, c.outputs);
    for (std::size_t i = 0; i < c.outputs.size(); ++i) EXPECT_EQ(op.output(i).value(), c.outputs[i]);
  }
}

// Ill-formed operators come back as errors.
TEST(OperatorQueries, RefusedInputs) {
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {repeat("[1, 2]", "[]", "[]"), "chunk size must be non-zero"},
      {repeat("[1, 2, 3, 4, 5]", "[0, 1]", R"(["None", "None", "None"])"),
       "a repeat of 2 input chunks has 3 inner sparsities"},
      {repeat("[1, 2, 3, 4]", "[0, 1]", R"(["None"])"), "a repeat of 2 input chunks has 1 inner sparsities"},
      {R"({"MorvanthCommandSpec": {"trf_mode": null, "inner": {"Noop": {"input": 1, "output": 2}}}})",
       "inner must be MorvanthCommand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto inputs = option(c.json).inputs();
    ASSERT_FALSE(inputs.has_value());
    EXPECT_EQ(inputs.error().message(), c.message);
  }
  const OperatorOption spec =
      option(R"({"MorvanthCommandSpec": {"trf_mode": null, "inner": {"Noop": {"input": 1, "output": 2}}}})");
  EXPECT_EQ(spec.outputs().error().message(), "inner must be MorvanthCommand");
  EXPECT_EQ(spec.first_input().error().message(), "inner must be MorvanthCommand");
}

TEST(OperatorQueries, InputsAndOutputsAtPositions) {
  const OperatorOption noop = option(R"({"Noop": {"input": 3, "output": 4}})");
  EXPECT_EQ(noop.input(0).value(), TensorIndex{3});
  EXPECT_EQ(noop.first_output().value(), TensorIndex{4});
  EXPECT_EQ(noop.input(1).error().message(), "invalid input index#1");
  EXPECT_EQ(noop.output(3).error().message(), "invalid output index#3");

  const OperatorOption empty = option(R"({"Concatenation": {"inputs": [], "output": 4, "axis": 0}})");
  EXPECT_EQ(empty.first_input().error().message(), "invalid input index#0");

  // A repeat's positions count its stored inputs, not the valid lengths between them; an
  // inner graph without inputs does not stop them.
  const OperatorOption rep =
      option(repeat("[10, 11, 12, 13]", "[0, 1]", fmt::format(R"([{}, "None"])", kSparseWithLength)));
  EXPECT_EQ(rep.input(2).value(), TensorIndex{12});
  EXPECT_EQ(option(repeat("[10]", "[]", "[]")).first_input().value(), TensorIndex{10});
}

TEST(OperatorQueries, KindNamesClippingsAndInnerGraphs) {
  const OperatorOption tactic = option(fmt::format(R"({{"TacticKernel": {{"inputs": [], "output": 2,
      "inner": {{"inner": {}, "kind": "Elementwise", "sparsity": "None"}}}}}})",
                                                   kEmptyKernel));
  EXPECT_EQ(tactic.kind_name(), "TacticKernel(Elementwise)");
  EXPECT_EQ(option(R"({"Noop": {"input": 3, "output": 4}})").kind_name(), "Noop");

  const OperatorOption conv = option(R"({"Conv": {"input": 0, "filter": 1, "bias": 2, "output": 3,
      "general_padding": [], "general_stride": [], "general_dilation": [], "clipping": {"min": -1, "max": 6},
      "groups": 0}})");
  ASSERT_NE(conv.clipping(), nullptr);
  EXPECT_EQ(*conv.clipping(), (Clipping{-1.0, 6.0}));
  EXPECT_EQ(tactic.clipping(), nullptr);

  const OperatorOption sub = option(fmt::format(
      R"({{"SubGraph": {{"inputs": [1], "outputs": [2], "inner": {}, "subgraph_id": null}}}})", graph("[5]")));
  const std::vector<const Graph*> graphs = sub.inner_graphs();
  ASSERT_EQ(graphs.size(), 1U);
  EXPECT_EQ(graphs[0]->inputs, tensors({5}));
  EXPECT_TRUE(tactic.inner_graphs().empty());
  OperatorOption edited = sub;
  edited.inner_graphs_mut().at(0)->inputs.push_back(TensorIndex{6});
  EXPECT_EQ(edited.inner_graphs()[0]->inputs, tensors({5, 6}));
  EXPECT_EQ(sub.inner_graphs()[0]->inputs, tensors({5}));

  // The graphs of a split operation, by its variant.
  const auto split_graph_inputs = [](std::string_view operation) {
    const OperatorOption split =
        option(fmt::format(R"({{"SplitOperation": {{"inputs": [], "outputs": [], "operation": {}}}}})", operation));
    std::vector<std::vector<TensorIndex>> inputs;
    for (const Graph* g : split.inner_graphs()) inputs.push_back(g->inputs);
    return inputs;
  };
  using Lists = std::vector<std::vector<TensorIndex>>;
  EXPECT_EQ(split_graph_inputs(R"("Split")"), Lists{});
  EXPECT_EQ(split_graph_inputs(fmt::format(R"({{"Repeat": {{"graphs": [{}, {}], "input_broadcasts": [[0, [1]]],
                                                "slice": [[0, [2, 2]]]}}}})",
                                           graph("[1]"), graph("[2]"))),
            (Lists{tensors({1}), tensors({2})}));
  EXPECT_EQ(split_graph_inputs(fmt::format(R"({{"Contraction": {{"inner": {}, "mode": "Group"}}}})", graph("[3]"))),
            Lists{tensors({3})});
  EXPECT_EQ(split_graph_inputs(fmt::format(R"({{"Seq": {{"outer_loop": {{"inner": []}}, "tiled_loop_indices": [],
                                                "inner": [{{"inner": {}, "sources": []}}, {{"inner": {}, "sources": []}}]}}}})",
                                           graph("[4]"), graph("[5]"))),
            (Lists{tensors({4}), tensors({5})}));
  EXPECT_EQ(
      split_graph_inputs(fmt::format(
          R"({{"Fold": {{"fold_loop": {{"inner": []}}, "tiled_loop_indices": [], "inner": {}}}}})", graph("[6]"))),
      Lists{tensors({6})});
}

}  // namespace
}  // namespace npu_ir
