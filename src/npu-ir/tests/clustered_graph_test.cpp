#include "npu-ir/graph/clustered_graph.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/testing/read_json_text.h"
#include "operator_test_support.h"

namespace npu_ir {
namespace {

using namespace testing;

constexpr std::string_view kTensor = R"({"shape": {"UnlabeledShape": {"inner": {"sizes": [1]}}},
    "element_type": "RawInt8", "buffer": [], "name": "", "source": "Unknown", "buffer_type": "Dram"})";

// Two internal subgraphs, the second holding a subgraph operator 4 with tensor 3 of its own.
ClusteredGraph clustered() {
  const std::string inner = fmt::format(R"({{"tensors": {{"inner": {{"3": {}}}}}, "inputs": [], "outputs": [3],
      "hidden_outputs": [], "operators": {{"operators": {{}}, "next_operator_index": 0}}}})",
                                        kTensor);
  const std::string sub = fmt::format(R"({{"name": "s", "option": {{"SubGraph": {{"inputs": [], "outputs": [3],
      "inner": {}, "subgraph_id": 1}}}}}})",
                                      inner);
  return read_ok<ClusteredGraph>(fmt::format(
      R"({{"tensors": {{"inner": {{"1": {}}}}}, "inputs": [1], "outputs": [], "hidden_outputs": [],
          "dram_weight_tensors": [], "external_operators": {{"operators": {{}}, "next_operator_index": 0}},
          "internal_subgraphs": [{{"operators": {{}}, "next_operator_index": 0}},
                                 {{"operators": {{"4": {}}}, "next_operator_index": 5}}]}})",
      kTensor, sub));
}

NestedBufferMap buffer(uint64_t tensor) {
  NestedBufferMap map;
  map.buffers.emplace(TensorIndex{tensor}, npu_ir_common::IrBuffer::from_vec(std::vector<uint8_t>{7}));
  return map;
}

NestedBufferMap one(NestedBufferMap map) {
  std::vector<NestedBufferMap> maps;
  maps.push_back(std::move(map));
  NestedBufferMap out;
  out.nested.emplace(OperatorIndex{4}, std::move(maps));
  return out;
}

// A table with entries under `keys`, the one under 1 reaching tensor 3 of operator 4's graph.
NestedBufferMap table(std::vector<uint64_t> keys) {
  NestedBufferMap map = buffer(1);
  for (const uint64_t key : keys) {
    std::vector<NestedBufferMap> maps(1);
    if (key == 1) maps[0] = one(buffer(3));
    map.nested.emplace(OperatorIndex{key}, std::move(maps));
  }
  return map;
}

std::string attach(NestedBufferMap map) {
  ClusteredGraph graph = clustered();
  auto attached = graph.attach_buffer_map(std::move(map));
  if (!attached) return attached.error().message();
  const Graph& sub = *graph.internal_subgraphs[1].operators.find(OperatorIndex{4})->option.inner_graphs()[0];
  return fmt::format("{} {}", graph.tensors.index(TensorIndex{1}).buffer.as_slice().size(),
                     sub.tensors.index(TensorIndex{3}).buffer.as_slice().size());
}

TEST(ClusteredGraph, TakesOneMapPerSubgraphAndOneForTheExternalOperators) {
  EXPECT_EQ(attach(table({0, 1, 2, 3})), "1 1");
  EXPECT_EQ(attach(table({0, 2})), "the buffer table has no entry for internal subgraph 1");
  EXPECT_EQ(attach(table({0, 1})), "the buffer table has no entry for the external operators at 2");

  NestedBufferMap two = table({0, 1, 2});
  two.nested[OperatorIndex{2}].resize(2);
  EXPECT_EQ(attach(std::move(two)), "map.len() (2) != 1 (1)");
  NestedBufferMap with_buffers = table({0, 1, 2});
  with_buffers.nested[OperatorIndex{0}][0] = buffer(1);
  EXPECT_EQ(attach(std::move(with_buffers)), "Condition failed: `buffers.is_empty()`");
}

TEST(ClusteredGraph, ReadsEveryKey) {
  EXPECT_EQ(clustered().internal_subgraphs.size(), 2U);
  EXPECT_EQ(base::testing::read_json_text_error<ClusteredGraph>(
                R"({"tensors": {"inner": {}}, "inputs": [], "outputs": [], "hidden_outputs": [],
                    "dram_weight_tensors": [], "internal_subgraphs": []})"),
            fields({{"external_operators", re::MissingMember{}}}));
}

}  // namespace
}  // namespace npu_ir
