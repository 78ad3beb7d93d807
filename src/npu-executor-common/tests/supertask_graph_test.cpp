// The computation of a supertask's graph: binding the input buffers, the operator it
// calculates, and the outputs laid out chip by chip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/executor/supertask_graph.h"

namespace npu_executor_common {
namespace {

using namespace testing;

// Tensor 1 is the graph's input and output: 8 RawInt8 elements.
npu_ir::LirGraph passing_through() {
  npu_ir::LirGraph graph;
  graph.tensors.insert(TensorIndex{1}, TensorLike(dims({8}), ElementKind::RawInt8));
  graph.inputs = indices({1});
  graph.outputs = indices({1});
  return graph;
}

std::string supertask_outcome(const base::Result<std::vector<TensorLike>, base::Report>& result) {
  if (!result) return result.error().message();
  std::string text;
  for (const TensorLike& output : result.value()) text += fmt::format("{}", bytes_of(output.buffer));
  return text;
}

IrBuffer bytes(std::vector<uint8_t> values) { return IrBuffer::from_vec(std::move(values)); }

TEST(SupertaskGraph, OutputsAreLaidOutChipByChip) {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = 2;
  const npu_config::testing::ScopedConfigOverride two_chips(config);
  const npu_ir::LirGraph graph = passing_through();
  EXPECT_EQ(supertask_outcome(edf::calculate_supertask_graph(graph, {bytes({1, 2, 3, 4, 5, 6})})),
            "[1, 2, 3, 0, 4, 5, 6, 0]");
  EXPECT_EQ(supertask_outcome(edf::calculate_supertask_graph(graph, {bytes({1, 2, 3, 4, 5})})), "invalid buffer size");
  EXPECT_EQ(supertask_outcome(edf::calculate_supertask_graph(graph, {bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})})),
            "The size from shape(derived from volume) cannot be smaller than buffer length\n"
            "                intra_chip_volume_size: 4 >= intra_chip_buffer_len: 5");
  // The graph itself never takes the buffers.
  EXPECT_TRUE(graph.tensors.index(TensorIndex{1}).buffer.is_empty());
}

// The graph is a model file's: an output that it holds no record of is an error, not a stop.
TEST(SupertaskGraph, AnOutputWithoutARecordIsAnError) {
  npu_ir::LirGraph graph = passing_through();
  graph.outputs = indices({1, 2});
  EXPECT_EQ(supertask_outcome(edf::calculate_supertask_graph(graph, {bytes({1, 2, 3, 4, 5, 6, 7, 8})})),
            "no tensor exists for 2");
}

TEST(SupertaskGraph, OneChipWidensShortOutputsAndCalculatesTheFirstOperator) {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = 1;
  const npu_config::testing::ScopedConfigOverride one_chip(config);
  EXPECT_EQ(supertask_outcome(edf::calculate_supertask_graph(passing_through(), {bytes({1, 2, 3})})),
            "[1, 2, 3, 0, 0, 0, 0, 0]");

  // Operators keyed 7 and 3: only 3 runs (2 = 1 + 1), 7 would fail.
  npu_ir::LirGraph graph;
  graph.tensors.insert(TensorIndex{1}, f32({2}));
  graph.tensors.insert(TensorIndex{2}, f32({2}));
  graph.inputs = indices({1});
  graph.outputs = indices({2});
  graph.external_operators.operators.insert_or_assign(
      {7}, op(R"({"SymSlice": {"input": 1, "output": 2, "offset": [], "steps": []}})"));
  graph.external_operators.operators.insert_or_assign({3}, add(1, 1, 2));
  for (int run = 0; run < 2; ++run) {
    const auto outputs =
        edf::calculate_supertask_graph(graph, {IrBuffer::from_vec(std::vector<float>{1.5F, 2})}).value();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(values_of(outputs[0].buffer), (std::vector<float>{3, 4}));
  }
  EXPECT_EQ(supertask_outcome(edf::calculate_supertask_graph(graph, {IrBuffer()})).substr(0, 31),
            "operator inputs are not ready. ");
  EXPECT_EQ(base::testing::panic_message([&] { (void)edf::calculate_supertask_graph(graph, {}); }),
            "assertion `left == right` failed: one input buffer per graph input\n  left: 1\n right: 0");
}

}  // namespace
}  // namespace npu_executor_common
