/*
 * Builds small IR files in memory, loads them through VelmoraIr::load and checks the resulting
 * graphs or the exact failure message. The helpers at the top compose JSON for tensors, operators,
 * dataflow graphs, low-level graphs and an EDF graph, and FileBytes puts such a document in front
 * of a binary table of buffers. That table can fill in tensor buffers of the top graph and, by
 * operator or node index, of graphs nested in it. The EDF graph is shared by several tests, which
 * depend on its node order and tensor numbers. Some tests skip the file and read a node or graph
 * straight from JSON.
 */
#include "npu-ir/loader/velmora_ir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_read.h"
#include "base/testing/panic_message.h"
#include "base/testing/read_json_text.h"
#include "file_bytes.h"
#include "npu-ir/operators/operator.h"
#include "tu_record_fixtures.h"

namespace npu_ir {
namespace {

using npu_ir_common::IrBuffer;

using testing::FileBytes;
using testing::kEndOfFile;

// The buffer argument is pasted in as JSON, so it has to be an array of byte values such as "[5,
// 6]". The default gives the tensor an empty buffer.
std::string tensor(std::string_view name, std::string_view buffer = "[]") {
  return fmt::format(R"({{"shape": {{"UnlabeledShape": {{"inner": {{"sizes": [2]}}}}}}, "element_type": "RawInt8",
                         "buffer": {}, "name": "{}", "source": "Unknown", "buffer_type": "Dram"}})",
                     buffer, name);
}

// Builds an index-keyed tensor map in which tensor i is named "t" and its index, so {0, 2} gives
// t0 and t2. Later checks find tensors by these names.
std::string tensors(const std::vector<uint64_t>& indices) {
  std::string out;
  for (const uint64_t i : indices)
    out += fmt::format("{}\"{}\": {}", out.empty() ? "" : ", ", i, tensor(fmt::format("t{}", i)));
  return fmt::format(R"({{"inner": {{{}}}}})", out);
}

// Gives one operator record without its index, because the caller writes the key in front of it.
std::string add(uint64_t lhs, uint64_t rhs, uint64_t output) {
  return fmt::format(
      R"({{"name": "add", "option": {{"Primitive": {{"inputs": [{}, {}], "output": {}, "inner": "Add"}}}}}})", lhs, rhs,
      output);
}

// A dataflow graph reading 0 and weight 1 into 2, with the given operators.
std::string dfg(std::string_view operators, std::string_view weight = "[]") {
  // Tensor 1 is the weight: it is in the tensor map but not among the inputs. The operators
  // argument is the inside of a JSON object, so an empty string means a graph without operators.
  return fmt::format(R"({{"tensors": {{"inner": {{"0": {}, "1": {}, "2": {}}}}}, "inputs": [0], "outputs": [2],
                         "hidden_outputs": [], "operators": {{"operators": {{{}}}, "next_operator_index": 1}}}})",
                     tensor("x"), tensor("w", weight), tensor("y"), operators);
}

// Inputs and outputs are fixed at 0 and 2, so the tensor map passed in should hold both.
std::string lir(std::string_view tensor_map, std::string_view operators) {
  return fmt::format(R"({{"tensors": {}, "inputs": [0], "outputs": [2], "dram_weight_tensors": [],
                         "dram_address_map": {{"address_map": {{}}}}, "executions": [],
                         "external_operators": {{"operators": {{{}}}, "next_operator_index": 1}}}})",
                     tensor_map, operators);
}

// The outputs list tensor 5 before tensor 3, so a check on them can tell listed order from sorted
// order. ReadingFailuresNameTheirPlace replaces exact pieces of this text, so a change in its
// spacing or values has to be carried over there.
constexpr std::string_view kNpuNode = R"({"Npu": {"binaries": [{"binary": [1, 255], "dynamic_loading_block": null,
    "instruction_stack_size": 0, "backtraces": []}],
    "task_data": {"inputs": [], "outputs": [{"tensor_index": 5, "block_index": 0, "offset": 0, "size_in_bytes": 4},
                                            {"tensor_index": 3, "block_index": 0, "offset": 4, "size_in_bytes": 4}],
                  "io_blocks": [{"size": 256, "kind": "NpuDram", "buffer": []}], "io_block_map": {"+7": [0, 256, 64, 9]},
                  "weight_block": null, "dram_stack_block": null, "dram_stack_block_map": {}, "sram_heap_block": null,
                  "sram_stack_size": 0}}})";

// One offset is null and one is a number, and one base is negative, so that optional and signed
// values are both read.
constexpr std::string_view kCopyNode =
    R"({"Copy": {"input": 0, "output": 9, "src": {"axes": [{"Const": 2}], "base": -4},
    "dst": {"axes": [], "base": 0}, "offsets": [null, 4], "is_htod": true}})";

// An EDF graph: an NPU node, a host node adding input 0 and weight 1 into 2, a copy node.
std::string edf() {
  // Tests address these nodes by position: 0 is the NPU node, 1 the host node and 2 the copy. The
  // placeholders leave out tensor 1, which exists in the host node's own graph alone.
  return fmt::format(R"({{"Edf": {{"nodes": [{}, {{"Cpu": {}}}, {}], "inputs": [0], "outputs": [2],
                                   "placeholders": {}}}}})",
                     kNpuNode, lir(tensors({0, 1, 2}), fmt::format(R"("0": {})", add(0, 1, 2))), kCopyNode,
                     tensors({0, 2}));
}

std::string load_error(const FileBytes& file) {
  auto ir = VelmoraIr::load(std::span<const uint8_t>(file.bytes));
  return ir ? std::string("loaded") : ir.error().message();
}

std::string bytes_of(const IrBuffer& buffer) {
  // The length is passed along, so a zero byte in the buffer would not cut the string short.
  return {reinterpret_cast<const char*>(buffer.as_slice().data()), buffer.as_slice().size()};
}

TEST(VelmoraIr, LoadFailsWithOneMessagePerCause) {
  // A Repeat operation holding two inner graphs, so the buffer table has to bring two maps for
  // this operator.
  const std::string sub_graph =
      fmt::format(R"({{"name": "s", "option": {{"SplitOperation": {{"inputs": [0], "outputs": [2],
                     "operation": {{"Repeat": {{"graphs": [{}, {}], "input_broadcasts": [], "slice": []}}}}}}}}}})",
                  dfg(""), dfg(""));
  // The operator sits under key 4 although it is the graph's only one, which shows that the buffer
  // table refers to operators by key and not by position.
  const std::string repeat_dfg = fmt::format(R"({{"Dfg": {}}})", dfg(fmt::format(R"("4": {})", sub_graph)));
  const std::string node_dfg = fmt::format(R"({{"Dfg": {}}})", dfg(fmt::format(R"("0": {})", add(0, 1, 2))));
  // Graphs whose one operator holds a model rewrite or a run of passes, in their typed records.
  const auto one_operator_dfg = [](std::string_view kind, std::string_view inner) {
    // The text in inner is an argument, so its braces are not doubled. LowLevelVePassOps gets an
    // execution_context after it, which the ModelRewriter record goes without.
    return fmt::format(
        R"({{"Dfg": {}}})",
        dfg(fmt::format(R"("0": {{"name": "op", "option": {{"{}": {{"inputs": [0], "output": 2,
                                          "inner": {}{}}}}}}})",
                        kind, inner, kind == "LowLevelVePassOps" ? R"(, "execution_context": "Sub")" : "")));
  };
  const std::string passes = fmt::format(
      R"({{"num_inputs": 1, "pass_contexts": [{}], "mask_operands": [[{{"External": 0}}, {{"inner": []}}]]}})",
      testing::bound_pass(R"("branch_log": null,)"));
  const std::string rewrite = R"({"SparseSelect": {"indices": [1], "axis": 0, "dummy_index": -1,
                                  "index_group_size": 2}})";
  // A map in the table starts with the number of its buffers, here 0, followed by the number of
  // its nested entries, here 1. The entry gives the operator or node index and how many maps
  // belong to it, and then those maps, each of them empty.
  const auto nested = [](std::string_view json, uint64_t key, uint64_t maps) {
    FileBytes file;
    file.document(json).integer(0).integer(1).integer(key).integer(maps);
    for (uint64_t i = 0; i < maps; ++i) file.empty_map();
    return file;
  };
  // The rows run from the raw bytes through the JSON syntax and the records to the buffer table. A
  // document is a length of eight bytes and its text, so seven bytes end too early, and so does a
  // length of 2^63 with little behind it. Bytes after the table are ignored. For the NPU node the
  // number of maps is checked before the kind of node: two maps give the length message, one map
  // gives "Node 0 is not a graph". Key 3 is one past the last of the three EDF nodes.
  const struct {
    std::string_view name;
    FileBytes file;
    std::string expected;
  } cases[] = {
      {"seven bytes", FileBytes{{1, 0, 0, 0, 0, 0, 0}}, std::string(kEndOfFile)},
      {"a document of 2^63 bytes", FileBytes{}.integer(uint64_t{1} << 63).text(node_dfg), std::string(kEndOfFile)},
      {"JSON and sixteen zero bytes", FileBytes{}.document(node_dfg).empty_map(), "loaded"},
      {"bytes after the table", FileBytes{}.document(edf()).empty_map().text("rest"), "loaded"},
      {"a model rewrite", FileBytes{}.document(one_operator_dfg("ModelRewriter", rewrite)).empty_map(), "loaded"},
      {"a run of passes", FileBytes{}.document(one_operator_dfg("LowLevelVePassOps", passes)).empty_map(), "loaded"},
      {"a pass bound to an operand of no kind",
       FileBytes{}
           .document(one_operator_dfg("LowLevelVePassOps", fmt::format(R"({{"num_inputs": 1, "pass_contexts": [{}],
                                                                            "mask_operands": []}})",
                                                                       testing::bound_pass(R"("branch_log": 3,)"))))
           .empty_map(),
       "field errors (operators: field errors (operators: field errors (option: field errors (inner: field errors "
       "(pass_contexts: field errors (branch_log: invalid value (enum variant expected)))))))"},
      {"trailing text", FileBytes{}.document("{} x").empty_map(), "trailing characters at line 1 column 4"},
      {"arrays nested 100000 deep", FileBytes{}.document(std::string(100'000, '[')).empty_map(),
       "recursion limit exceeded at line 1 column 128"},
      {"a bare level name", FileBytes{}.document(R"("Dfg")").empty_map(), "missing enum variant content"},
      {"no level", FileBytes{}.document("{}").empty_map(), "unknown enum variant"},
      {"an array", FileBytes{}.document("[]").empty_map(), "invalid value (enum variant expected)"},
      {"a graph without tensors",
       FileBytes{}
           .document(R"({"Dfg": {"inputs": [], "outputs": [], "hidden_outputs": [],
          "operators": {"operators": {}, "next_operator_index": 0}}})")
           .empty_map(),
       "field errors (tensors: missing field)"},
      {"a lowered level without its graph", FileBytes{}.document(R"({"LoweredDfg": {}})").empty_map(),
       "field errors (graph: missing field)"},
      {"a buffer at the EDF top", FileBytes{}.document(edf()).integer(1).buffer(0, "x").integer(0),
       "Condition failed: `buffers.is_empty()`"},
      {"a buffer for a tensor the graph lacks", FileBytes{}.document(node_dfg).integer(1).buffer(9, "x").integer(0),
       "no tensor exists for 9"},
      {"one map for two inner graphs", nested(repeat_dfg, 4, 1), "inner_graphs.len() (2) != map.len() (1)"},
      {"an operator the graph lacks", nested(node_dfg, 3, 0),
       "the buffer table names operator 3, which the graph lacks"},
      {"an NPU node", nested(edf(), 0, 1), "Node 0 is not a graph"},
      {"two maps for an NPU node", nested(edf(), 0, 2), "map.len() (2) != 1 (1)"},
      {"a node past the end", nested(edf(), 3, 1), "the buffer table names node 3 of a graph of 3 nodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_error(c.file), c.expected);
  }
}

// An index-keyed map names index 0 by "0", "+0" or "000"; "-0" only in the per-tensor tables
// of the low-level IR, and in their page maps.
TEST(VelmoraIr, OnlyTheLowLevelTablesNameIndexZeroByNegativeZero) {
  const std::string key_error = "invalid value (key expected)";
  // The map key under test is the one thing that varies. The graph has no operators, inputs or
  // outputs that would have to refer to the tensor.
  const auto graph_with_tensor_key = [](std::string_view key) {
    return fmt::format(R"({{"Dfg": {{"tensors": {{"inner": {{"{}": {}}}}}, "inputs": [], "outputs": [],
                           "hidden_outputs": [], "operators": {{"operators": {{}}, "next_operator_index": 0}}}}}})",
                       key, tensor("t"));
  };
  const auto graph_with_operator_key = [](std::string_view key) {
    return fmt::format(R"({{"Dfg": {}}})", dfg(fmt::format(R"("{}": {})", key, add(0, 1, 2))));
  };
  // The three arguments are the places where a low-level index key can stand: the tensor map, the
  // DRAM address map and the page map of the single execution. Passing "{}" leaves a table empty,
  // so each row tests one key at a time, or two in the page map row, which has an outer and an
  // inner key.
  const auto lir_with = [](std::string_view tensor_map, std::string_view dram_addresses, std::string_view pages) {
    return fmt::format(R"({{"Lir": {{"tensors": {}, "inputs": [], "outputs": [], "dram_weight_tensors": [],
                           "dram_address_map": {{"address_map": {}}}, "executions": [{{"instructions": [],
                           "lifetimes": [], "debug_info": {{"node_indices": []}}, "address_map": {{"sram":
                           {{"address_map": {{}}}}, "trf": {{"address_map": {{}}}}, "vrf": {{"address_map": {{}}}},
                           "spm": {{"address_map": {{}}}}}}, "tensor_to_page_map": {}, "base_physical_page": 0,
                           "outputs": []}}], "external_operators": {{"operators": {{}}, "next_operator_index": 0}}}}}})",
                       tensor_map, dram_addresses, pages);
  };
  // The same -0 fails as a key of the tensor map, in both kinds of graph, and loads as a key of
  // the DRAM addresses. Even where -0 is accepted, -1 is not. In the row with {"-0": {}} the
  // tensor record is empty as well, yet the failure reported is that of the key.
  const struct {
    std::string_view name;
    std::string document;
    std::string expected;
  } cases[] = {
      {"a tensor key 0", graph_with_tensor_key("0"), "loaded"},
      {"a tensor key +0", graph_with_tensor_key("+0"), "loaded"},
      {"a tensor key 000", graph_with_tensor_key("000"), "loaded"},
      {"a tensor key -0", graph_with_tensor_key("-0"),
       "field errors (tensors: field errors (inner: " + key_error + "))"},
      {"an operator key -0", graph_with_operator_key("-0"),
       "field errors (operators: field errors (operators: " + key_error + "))"},
      {"an operator key +0", graph_with_operator_key("+0"), "loaded"},
      {"a low-level tensor key -0", lir_with(R"({"inner": {"-0": {}}})", "{}", "{}"),
       "field errors (tensors: field errors (inner: " + key_error + "))"},
      {"a DRAM address key -0", lir_with(tensors({0}), R"({"-0": 64})", "{}"), "loaded"},
      {"a page map keyed -0 for a tensor keyed -000", lir_with(tensors({0}), "{}", R"({"-000": {"-0": 17}})"),
       "loaded"},
      {"a page map key -1", lir_with(tensors({0}), "{}", R"({"0": {"-1": 17}})"),
       "field errors (executions: field errors (tensor_to_page_map: " + key_error + "))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_error(FileBytes{}.document(c.document).empty_map()), c.expected);
  }
}

TEST(VelmoraIr, TheFirstLevelNamedDecidesAndTheTableReachesNestedGraphs) {
  // The Lir member comes first in the text but is never read.
  FileBytes file;
  // The number 1 could not be read as a graph, so a successful load shows that the Lir member is
  // passed over. The weight has two bytes in the JSON itself.
  file.document(fmt::format(R"({{"Lir": 1, "Dfg": {}}})", dfg(fmt::format(R"("0": {})", add(0, 1, 2)), "[5, 6]")));
  // The table holds no buffer for tensor 1, so the two bytes from the JSON have to remain.
  file.empty_map();
  const VelmoraIr ir = VelmoraIr::load(std::span<const uint8_t>(file.bytes)).value();
  const auto* level = std::get_if<ir_level::Dfg>(&ir);
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->graph.tensors.index(TensorIndex{1}).buffer.as_slice().size(), 2U);
  // The JSON holds no producer map. Loading derives it from the operators: operator 0 writes
  // tensor 2.
  EXPECT_EQ(level->graph.producer_map->at(TensorIndex{2}), OperatorIndex{0});

  // A host node's weight from the table, as a window on the file's memory.
  FileBytes host;
  // Read in order, the integers say: no buffers at the top, one nested entry, for node 1, with one
  // map, and in that map one buffer. The buffer belongs to tensor 1, and the last 0 says that
  // nothing is nested further.
  host.document(edf()).integer(0).integer(1).integer(1).integer(1).integer(1).buffer(1, "weight").integer(0);
  const IrBuffer whole = IrBuffer::from_slice(std::span<const uint8_t>(host.bytes));
  const VelmoraIr loaded = VelmoraIr::load(whole).value();
  const EdfGraph& graph = std::get<ir_level::Edf>(loaded).graph;
  ASSERT_EQ(graph.nodes.size(), 3U);
  const LirGraph& node = std::get<edf_node::Cpu>(graph.nodes[1]).graph;
  const IrBuffer& weight = node.tensors.index(TensorIndex{1}).buffer;
  EXPECT_EQ(bytes_of(weight), "weight");
  // Equal pointers show that the weight refers to the memory of the whole file and was not copied
  // out of it.
  EXPECT_EQ(weight.memory().ptr, whole.memory().ptr);
  EXPECT_EQ(node.external_operators.first_operator()->name, "add");
}

TEST(VelmoraIr, AGraphHoldingATensorUnitCommandLoads) {
  // The command reads tensors 0 and 1 through sram_inputs and writes tensor 2 as main_output,
  // which matches the tensors that dfg declares.
  constexpr std::string_view kCommand = R"({"name": "cmd", "option": {"MorvanthCommand": {
      "inner": {"Concat": {"inner": {"output_shape": {"partitioning_shape": {"inner": []},
        "in_slice_shape": {"inner": []}, "tail_shape": {"inner": []}, "tail_shape_alignment": 8},
        "element_type": "RawInt8", "axis": 1, "offsets": [0, 4]}}},
      "context": {"sram_inputs": [0, 1], "trf": null, "ve_rhs_scalar_reg_srams": [], "ve_rhs_vrfs": [],
        "ve_rhs_vacc": null, "lookup_table": [], "fetch_custom_base": null, "commit_custom_base": null,
        "custom_snoop_bitmap": [], "custom_padding": null, "branch_log": null, "vrf_cache_scratchpad": null,
        "trf_scratchpad": null, "shared_input": null, "zero_points": null},
      "outputs": {"main_output": 2, "vacc_outputs": [], "branch_log_output": null}}}})";
  FileBytes file;
  file.document(fmt::format(R"({{"Dfg": {}}})", dfg(fmt::format(R"("0": {})", kCommand))));
  file.empty_map();
  const auto ir = VelmoraIr::load(std::span<const uint8_t>(file.bytes));
  ASSERT_TRUE(ir) << ir.error().message();
  const Operator& op = *std::get<ir_level::Dfg>(*ir).graph.operators.first_operator();
  const auto* command = op.option.get_if<op::MorvanthCommand>();
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(std::holds_alternative<command::Concat>(*command->inner));
  // The display form gives the axis and the offsets but leaves out the output shape and the
  // element type.
  EXPECT_EQ(fmt::format("{}", op.option), "Morvanth::Concat\naxis: 1\noffsets: [0, 4]");
  // The inputs are gathered from the command's context, where sram_inputs lists 0 and 1. The
  // graph's own input list names just 0.
  EXPECT_EQ(op.option.inputs().value(), (std::vector<TensorIndex>{TensorIndex{0}, TensorIndex{1}}));
}

TEST(EdfGraph, ReadsEveryNodeKind) {
  FileBytes file;
  file.document(edf()).empty_map();
  const VelmoraIr ir = VelmoraIr::load(std::span<const uint8_t>(file.bytes)).value();
  const EdfGraph& graph = std::get<ir_level::Edf>(ir).graph;
  const auto& npu = std::get<edf_node::Npu>(graph.nodes[0]);
  // The binary is given in JSON as the numbers 1 and 255, and each becomes one byte.
  EXPECT_EQ(bytes_of(npu.binaries[0].binary), "\x01\xff");
  const auto& copy = std::get<edf_node::Copy>(graph.nodes[2]);
  EXPECT_EQ(copy.src.base, -4);
  EXPECT_EQ(copy.offsets, (std::vector<std::optional<uint64_t>>{std::nullopt, 4}));
  // What a node writes comes from a different place for each kind: the output list of the task
  // data, the outputs of the host graph, and the single output of the copy. The NPU node keeps its
  // listed order, 5 before 3.
  EXPECT_EQ(graph.nodes[0].outputs(), (std::vector<TensorIndex>{{5}, {3}}));
  EXPECT_EQ(graph.nodes[1].outputs(), std::vector<TensorIndex>{{2}});
  EXPECT_EQ(graph.nodes[2].outputs(), std::vector<TensorIndex>{{9}});

  // A copy is taken because the loaded graph is const and the host graph is changed further down.
  LirGraph host = std::get<edf_node::Cpu>(graph.nodes[1]).graph;
  // The lambda holds the host graph by reference, so a later call shows the changes made in
  // between.
  const auto summary = [&] {
    fmt::memory_buffer text;
    fmt_summary(fmt::appender(text), host);
    return fmt::to_string(text);
  };
  // Just the start is compared, which leaves the rest of the operator's printed record open.
  EXPECT_TRUE(summary().starts_with(
      R"(Op::inputs: [TensorIndex(0)], Op::outputs: [TensorIndex(2)], Op::operator: Some(Operator { name: "add", )"))
      << summary();
  // With no operators the summary says None, and the cleared outputs print as an empty list. The
  // inputs are untouched and stay as they were.
  host.external_operators = {};
  host.outputs.clear();
  EXPECT_EQ(summary(), "Op::inputs: [TensorIndex(0)], Op::outputs: [], Op::operator: None");
}

TEST(EdfGraph, ReadingFailuresNameTheirPlace) {
  const auto error = [](std::string_view json) {
    return base::json::to_string(base::testing::read_json_text_error<EdfNode>(json));
  };
  // Replaces the first occurrence of a piece of kNpuNode. The piece must occur there exactly as
  // written: if find comes back empty-handed, replace throws std::out_of_range.
  const auto npu_with = [](std::string_view from, std::string_view to) {
    std::string node(kNpuNode);
    return node.replace(node.find(from), from.size(), to);
  };
  // Each row spoils one place, and the message names the path of fields down to it. An
  // io_block_map entry of two numbers is refused, while the entry of four in kNpuNode loads. The
  // copy's is_htod takes true but not 1.
  const struct {
    std::string json;
    std::string_view expected;
  } cases[] = {
      {R"("Cpu")", "missing enum variant content"},
      {R"("Host")", "unknown enum variant"},
      {R"({"Host": {}})", "unknown enum variant"},
      {"7", "invalid value (enum variant expected)"},
      {npu_with(R"("instruction_stack_size": 0)", R"("instruction_stack_size": 3.0)"),
       "field errors (binaries: field errors (instruction_stack_size: conversion not supported))"},
      {npu_with("[1, 255]", "[256]"), "field errors (binaries: field errors (binary: value is out of bounds))"},
      {npu_with("[0, 256, 64, 9]", "[0, 256]"),
       "field errors (task_data: field errors (io_block_map: invalid value (an array of length 3 expected)))"},
      {npu_with(R"("+7")", R"("x7")"),
       "field errors (task_data: field errors (io_block_map: invalid value (key expected)))"},
      {npu_with(R"("weight_block": null, )", ""),
       "field errors (task_data: field errors (weight_block: missing field))"},
      {std::string(kCopyNode).replace(std::string(kCopyNode).find("true"), 4, "1"),
       "field errors (is_htod: invalid value (bool expected))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error(c.json), c.expected);
  }
  // Of two kinds named, the one declared first: a copy written before an NPU task is the task.
  const EdfNode both =
      base::testing::read_json_text<EdfNode>(fmt::format(R"({{"Copy": {}, "Npu": {}}})",
                                                         std::string(kCopyNode).substr(9, kCopyNode.size() - 10),
                                                         std::string(kNpuNode).substr(8, kNpuNode.size() - 9)))
          .value();
  // To put both kinds into one object, the substr calls strip the wrappers: nine characters of
  // {"Copy": or eight of {"Npu": , counting the blank, and the closing brace.
  EXPECT_TRUE(std::holds_alternative<edf_node::Npu>(both));
  // The empty node list reads, and the three absent fields are reported together.
  EXPECT_EQ(base::json::to_string(base::testing::read_json_text_error<EdfGraph>(R"({"nodes": []})")),
            "field errors (inputs: missing field, outputs: missing field, placeholders: missing field)");
}

TEST(VelmoraIr, InputsAndTensorsOfTheLevelGraph) {
  FileBytes file;
  file.document(edf()).empty_map();
  const VelmoraIr ir = VelmoraIr::load(std::span<const uint8_t>(file.bytes)).value();
  EXPECT_EQ(ir.inputs(), std::vector<TensorIndex>{{0}});
  // The argument is a position in the input list and not a tensor index. Position 0 leads to
  // tensor 0, which edf takes from the placeholders.
  EXPECT_EQ(ir.input_tensor(0).value().name, "t0");
  EXPECT_EQ(ir.tensor(TensorIndex{2}).value().name, "t2");
  // Tensor 1 lies only in the host node's graph.
  EXPECT_EQ(ir.tensor(TensorIndex{1}).error().message(), "no tensor exists for 1");
  // A position past the input list panics, whereas an unknown tensor index above comes back as an
  // error value the caller can handle.
  EXPECT_EQ(base::testing::panic_message([&] { (void)ir.input_tensor(1); }),
            "index out of bounds: the len is 1 but the index is 1");
}

}  // namespace
}  // namespace npu_ir
