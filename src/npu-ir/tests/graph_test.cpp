#include "npu-ir/graph/graph.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "base/testing/panic_message.h"
#include "base/testing/read_json_text.h"
#include "operator_test_support.h"

namespace npu_ir {
namespace {

using namespace testing;

std::string tensor_record(std::string_view name) {
  return fmt::format(R"({{"shape": {{"UnlabeledShape": {{"inner": {{"sizes": [2]}}}}}}, "element_type": "RawInt8",
                         "buffer": [], "name": "{}", "source": "Unknown", "buffer_type": "Dram"}})",
                     name);
}

std::string noop(uint64_t input, uint64_t output) {
  return fmt::format(R"({{"name": "n", "option": {{"Noop": {{"input": {}, "output": {}}}}}}})", input, output);
}

// A stored graph with the given tensors (each a small record), inputs, outputs, hidden outputs
// and operators ("<index>": <operator>, ...).
std::string graph_json(const std::vector<uint64_t>& tensors, std::string_view inputs, std::string_view outputs,
                       std::string_view hidden, std::string_view operators) {
  std::string records;
  for (const uint64_t t : tensors)
    records += fmt::format("{}\"{}\": {}", records.empty() ? "" : ", ", t, tensor_record(fmt::format("t{}", t)));
  return fmt::format(R"({{"tensors": {{"inner": {{{}}}}}, "inputs": {}, "outputs": {}, "hidden_outputs": {},
                         "operators": {{"operators": {{{}}}, "next_operator_index": 9}}}})",
                     records, inputs, outputs, hidden, operators);
}

// Operators in group order 1, 2, 4, 3, 7, 8: 1 and 2 copy input 0 into 5 and 6; 4 reads 5, 6
// and 5 again into output 10; 3 and 7 both write hidden output 9 (7 wins); 8 reads 10 into 12,
// which nothing needs; output 13 has no producer.
std::string sample_graph() {
  const std::string primitive = R"({"name": "p", "option": {"Primitive": {"inputs": [5, 6, 5], "output": 10,
                                    "inner": "Add"}}})";
  return graph_json({0, 5, 6, 9, 10, 12}, "[0]", "[10, 13]", "[9]",
                    fmt::format(R"("1": {}, "2": {}, "4": {}, "3": {}, "7": {}, "8": {})", noop(0, 5), noop(0, 6),
                                primitive, noop(0, 9), noop(6, 9), noop(10, 12)));
}

template <class Map>
auto sorted(const Map& map) {
  std::vector<std::pair<uint64_t, typename Map::mapped_type>> out;
  for (const auto& [key, value] : map) out.emplace_back(key.value, value);
  std::ranges::sort(out, {}, &decltype(out)::value_type::first);
  return out;
}

std::vector<uint64_t> values(const std::vector<OperatorIndex>& indices) {
  std::vector<uint64_t> out;
  for (const OperatorIndex& index : indices) out.push_back(index.value);
  return out;
}

TEST(Graph, ReadingCompletesTheProducerAndConsumerMaps) {
  const Graph graph = read_ok<Graph>(sample_graph());
  std::vector<std::pair<uint64_t, uint64_t>> producers;
  for (const auto& [tensor, op] : sorted(*graph.producer_map)) producers.emplace_back(tensor, op.value);
  EXPECT_EQ(producers, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 1}, {6, 2}, {9, 7}, {10, 4}, {12, 8}}));

  // Reached from 10 and 9: operators 4, 1, 2 and 7; 3 and 8 are not, so 10 has no consumer.
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> consumers;
  for (const auto& [tensor, ops] : sorted(*graph.consumer_map)) consumers.emplace_back(tensor, values(ops));
  ASSERT_EQ(consumers.size(), 3U);
  EXPECT_EQ(consumers[1], (std::pair<uint64_t, std::vector<uint64_t>>{5, {4, 4}}));
  EXPECT_EQ(consumers[2], (std::pair<uint64_t, std::vector<uint64_t>>{6, {7, 4}}));
  EXPECT_EQ(consumers[0].first, 0U);
  EXPECT_EQ(std::ranges::is_permutation(consumers[0].second, std::vector<uint64_t>{1, 2}), true);
  EXPECT_EQ(sorted(graph.consumer_counts()), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {5, 2}, {6, 2}}));

  EXPECT_TRUE(graph.checkpoints.empty());
  EXPECT_EQ(graph.op(OperatorIndex{4}).name, "p");
  EXPECT_EQ(base::testing::panic_message([&] { (void)graph.op(OperatorIndex{5}); }), "no entry found for key");
  // Each read graph has a logger of its own.
  EXPECT_NE(read_ok<Graph>(sample_graph()).logger.inner, graph.logger.inner);
  EXPECT_TRUE(fmt::format("{:?}", graph).starts_with("Graph { tensors: "));
}

TEST(Graph, DependencyGraphKeepsParallelEdgesAndAsksCheckpointsLastFirst) {
  Graph graph = read_ok<Graph>(sample_graph());
  const auto edges_of = [](const DependencyGraph& dependencies) {
    std::vector<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>> out;
    for (const DependencyEdge& e : dependencies.edges) out.emplace_back(e.from, e.to, e.tensor.value, e.position);
    return out;
  };
  const DependencyGraph dependencies = graph.dependency_graph().value();
  EXPECT_EQ(values(dependencies.nodes), (std::vector<uint64_t>{1, 2, 4, 3, 7, 8}));
  EXPECT_EQ(dependencies.node_of.at(OperatorIndex{7}), 4U);
  using Edges = std::vector<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>>;
  EXPECT_EQ(edges_of(dependencies), (Edges{{0, 2, 5, 0}, {1, 2, 6, 1}, {0, 2, 5, 2}, {1, 4, 6, 0}, {2, 5, 10, 0}}));

  // Input 0 has no producer in the graph; the later of two checkpoints that know one wins.
  graph.checkpoints.resize(2);
  graph.checkpoints[0].producer_map.emplace(TensorIndex{0}, OperatorIndex{3});
  graph.checkpoints[1].producer_map.emplace(TensorIndex{0}, OperatorIndex{2});
  const Edges with_checkpoints = edges_of(graph.dependency_graph().value());
  EXPECT_EQ(std::ranges::count(with_checkpoints, std::tuple<uint32_t, uint32_t, uint64_t, uint64_t>{1, 0, 0, 0}), 1);
  EXPECT_EQ(with_checkpoints.size(), 5U + 3U);

  const Graph empty = read_ok<Graph>(graph_json({}, "[]", "[1]", "[]", ""));
  EXPECT_TRUE(empty.producer_map->empty() && empty.consumer_map->empty());
  EXPECT_TRUE(empty.dependency_graph().value().nodes.empty());
}

TEST(Graph, AnOperatorThatCannotListItsTensorsFailsTheRead) {
  // A repeat whose inner graph has no inputs cannot cut its inputs into chunks.
  const std::string repeat = fmt::format(
      R"({{"name": "r", "option": {{"Repeat": {{"inputs": [0], "outputs": [1], "inner": {}, "repeat_count": 1,
                                                 "inner_sparsities": []}}}}}})",
      graph_json({}, "[]", "[]", "[]", ""));
  EXPECT_EQ(base::testing::read_json_text_error<Graph>(graph_json({0, 1}, "[0]", "[1]", "[]", "\"0\": " + repeat)),
            ReadError::message("chunk size must be non-zero"));
}

// A graph with tensors 1 and 2 whose operator 0 holds a graph with tensor 3, and operator 1
// holds none.
Graph nesting_graph() {
  const std::string sub = fmt::format(
      R"({{"name": "s", "option": {{"SubGraph": {{"inputs": [1], "outputs": [2], "inner": {}, "subgraph_id": null}}}}}})",
      graph_json({3}, "[]", "[3]", "[]", ""));
  return read_ok<Graph>(graph_json({1, 2}, "[1]", "[2]", "[]", fmt::format(R"("0": {}, "1": {})", sub, noop(1, 2))));
}

npu_ir_common::IrBuffer bytes(std::vector<uint8_t> data) { return npu_ir_common::IrBuffer::from_vec(std::move(data)); }

std::string attach(Graph& graph, NestedBufferMap map) {
  auto attached = graph.attach_buffer_map(std::move(map));
  return attached ? "attached" : attached.error().message();
}

TEST(Graph, AttachesBufferMapsAtEveryNestingLevel) {
  Graph graph = nesting_graph();
  NestedBufferMap inner;
  inner.buffers.emplace(TensorIndex{3}, bytes({3, 3}));
  NestedBufferMap top;
  top.buffers.emplace(TensorIndex{1}, bytes({1, 1}));
  top.buffers.emplace(TensorIndex{2}, bytes({2, 2}));
  top.nested[OperatorIndex{0}].push_back(std::move(inner));
  top.nested[OperatorIndex{1}];
  ASSERT_EQ(attach(graph, std::move(top)), "attached");
  const auto data = [](const npu_ir_common::TensorLike& tensor) {
    return std::vector<uint8_t>(tensor.buffer.as_slice().begin(), tensor.buffer.as_slice().end());
  };
  EXPECT_EQ(data(graph.tensors.index(TensorIndex{1})), (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(data(graph.tensors.index(TensorIndex{2})), (std::vector<uint8_t>{2, 2}));
  const Graph& sub = *graph.op(OperatorIndex{0}).option.inner_graphs()[0];
  EXPECT_EQ(data(sub.tensors.index(TensorIndex{3})), (std::vector<uint8_t>{3, 3}));
}

TEST(Graph, BufferMapsThatDoNotFitTheGraphFail) {
  const auto nested = [](uint64_t op, std::vector<NestedBufferMap> maps) {
    NestedBufferMap map;
    map.nested.emplace(OperatorIndex{op}, std::move(maps));
    return map;
  };
  const auto with_buffer = [](uint64_t tensor) {
    NestedBufferMap map;
    map.buffers.emplace(TensorIndex{tensor}, bytes({0}));
    return map;
  };
  std::vector<NestedBufferMap> two(2);
  const struct {
    std::string_view name;
    NestedBufferMap map;
    std::string_view expected;
  } cases[] = {
      {"two maps for a subgraph", nested(0, std::move(two)), "inner_graphs.len() (1) != map.len() (2)"},
      {"a map for an operator without graphs", nested(1, std::vector<NestedBufferMap>(1)),
       "inner_graphs.len() (0) != map.len() (1)"},
      {"an operator the graph lacks", nested(5, {}), "the buffer table names operator 5, which the graph lacks"},
      {"a tensor the graph lacks", with_buffer(8), "no tensor exists for 8"},
      {"a tensor only the inner graph has", with_buffer(3), "no tensor exists for 3"},
      {"a tensor the inner graph lacks", nested(0, {with_buffer(1)}), "no tensor exists for 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph = nesting_graph();
    NestedBufferMap map;
    map.buffers = c.map.buffers;
    for (const auto& [key, maps] : c.map.nested) map.nested.emplace(key, maps);
    EXPECT_EQ(attach(graph, std::move(map)), c.expected);
  }
  OperatorGroup group = nesting_graph().operators;
  EXPECT_EQ(group.attach_buffer_maps(with_buffer(1)).error().message(), "Condition failed: `buffers.is_empty()`");
}

TEST(OperatorGroup, FirstOperatorAndProducersFollowTheIndicesNotTheTextOrder) {
  const OperatorGroup group = read_ok<OperatorGroup>(
      fmt::format(R"({{"operators": {{"5": {}, "2": {}, "9": {}, "07": {}, "4": {}}}, "next_operator_index": 10}})",
                  noop(0, 1), noop(0, 2), noop(0, 3), noop(0, 10), noop(0, 10)));
  std::vector<uint64_t> order;
  for (const auto& [index, op] : group.operators) order.push_back(index.value);
  EXPECT_EQ(order, (std::vector<uint64_t>{5, 2, 9, 7, 4}));
  EXPECT_EQ(group.first_operator(), group.operators.find(OperatorIndex{2}));
  EXPECT_EQ(group.producer_map().value().at(TensorIndex{10}), OperatorIndex{7});
  EXPECT_EQ(OperatorGroup{}.first_operator(), nullptr);
}

}  // namespace
}  // namespace npu_ir
