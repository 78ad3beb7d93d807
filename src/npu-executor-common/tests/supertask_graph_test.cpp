// The computation of a supertask's graph: binding the input buffers, the operators it
// calculates, and the outputs laid out chip by chip.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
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
  // No operator is added, so a run over this graph gives back the bound input itself and a test
  // sees the effect of the layout step alone. The record starts without data; the bytes come from
  // the buffer passed to the calculation.
  npu_ir::LirGraph graph;
  graph.tensors.insert(TensorIndex{1}, TensorLike(dims({8}), ElementKind::RawInt8));
  graph.inputs = indices({1});
  graph.outputs = indices({1});
  return graph;
}

// Folds success and failure into one string, so a single comparison covers both. A failure gives
// its top message only, without the causes; the outputs' bytes are joined with no separator
// between them.
std::string supertask_outcome(const base::Result<std::vector<TensorLike>, base::Report>& result) {
  if (!result) return result.error().message();
  std::string text;
  for (const TensorLike& output : result.value()) text += fmt::format("{}", bytes_of(output.buffer));
  return text;
}

IrBuffer byte_buffer(std::vector<uint8_t> values) { return IrBuffer::from_vec(std::move(values)); }

TEST(SupertaskGraph, OutputsAreLaidOutChipByChip) {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = 2;
  // This must be a named local: a temporary would be destroyed at the end of its own statement,
  // before the calculations below run.
  const npu_config::testing::ScopedConfigOverride two_chips(config);
  const npu_ir::LirGraph graph = passing_through();
  // Six bytes over two chips are 3 each, while the shape's 8 bytes give each chip a slot of 4. The
  // second chip's bytes therefore start at offset 4, and each slot ends in one zero.
  EXPECT_EQ(supertask_outcome(edf::calculate_supertask_graph(graph, {byte_buffer({1, 2, 3, 4, 5, 6})})),
            "[1, 2, 3, 0, 4, 5, 6, 0]");
  // Five bytes cannot be split evenly between two chips.
  EXPECT_EQ(supertask_outcome(edf::calculate_supertask_graph(graph, {byte_buffer({1, 2, 3, 4, 5})})),
            "invalid buffer size");
  // Ten bytes do divide, but into 5 per chip, more than the 4 that the shape allows each.
  EXPECT_EQ(supertask_outcome(edf::calculate_supertask_graph(graph, {byte_buffer({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})})),
            "The size from shape(derived from volume) cannot be smaller than buffer length\n"
            "                intra_chip_volume_size: 4 >= intra_chip_buffer_len: 5");
  // The graph itself never takes the buffers.
  EXPECT_TRUE(graph.tensors.index(TensorIndex{1}).buffer.is_empty());
}

// Each chip's share of the buffer lands at the start of its slot of the shape's share; a
// remainder of the shape's bytes that does not divide among the chips is dropped.
TEST(SupertaskGraph, ChipSharesArePaddedToTheShapesShare) {
  const struct {
    const char* name;
    uint32_t chips;
    TensorLike output;
    uint8_t buffer_bytes;
    // The whole output in chip order. Ten Float32 are 40 bytes, 20 per chip; 32 input bytes fill
    // 16 of them and leave 4 zeros. Ten bytes over 4 chips give slots of 2, so the output has 8
    // bytes and the last 2 of the shape are gone.
    std::vector<uint8_t> expected;
  } cases[] = {
      {"2 chips, Float32 x 10 from 32 bytes", 2, f32({10}), 32, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                                                 14, 15, 0,  0,  0,  0,  16, 17, 18, 19, 20, 21, 22, 23,
                                                                 24, 25, 26, 27, 28, 29, 30, 31, 0,  0,  0,  0}},
      {"4 chips, 10 codegen bytes", 4, TensorLike(dims({10}), ElementKind::RawInt8), 4, {0, 0, 1, 0, 2, 0, 3, 0}},
      {"a share already full is kept", 4, TensorLike(dims({10}), ElementKind::RawInt8), 8, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    npu_config::Config config = npu_config::global_config();
    config.num_chips = c.chips;
    // Declared inside the loop body, so it is destroyed at the end of the pass and one case's chip
    // count does not reach the next.
    const npu_config::testing::ScopedConfigOverride chips(config);
    npu_ir::LirGraph graph;
    graph.tensors.insert(TensorIndex{1}, c.output);
    graph.inputs = indices({1});
    graph.outputs = indices({1});
    std::vector<uint8_t> input(c.buffer_bytes);
    // Each byte holds its own position, so the expected bytes show where every input byte went.
    // The first byte is 0 and looks the same as padding.
    for (uint8_t i = 0; i < c.buffer_bytes; ++i) input[i] = i;
    const auto outputs = edf::calculate_supertask_graph(graph, {byte_buffer(input)});
    ASSERT_TRUE(outputs.has_value()) << outputs.error().message();
    EXPECT_EQ(bytes_of(outputs.value().at(0).buffer), c.expected);
  }
}

// The graph is a model file's: an output that it holds no record of is an error, not a stop.
TEST(SupertaskGraph, AnOutputWithoutARecordIsAnError) {
  npu_ir::LirGraph graph = passing_through();
  // Index 2 is listed as an output, but only tensor 1 was inserted.
  graph.outputs = indices({1, 2});
  EXPECT_EQ(supertask_outcome(edf::calculate_supertask_graph(graph, {byte_buffer({1, 2, 3, 4, 5, 6, 7, 8})})),
            "no tensor exists for 2");
}

TEST(SupertaskGraph, OneChipWidensShortOutputs) {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = 1;
  const npu_config::testing::ScopedConfigOverride one_chip(config);
  // The single chip's share is the whole shape: 3 bytes are given and the other 5 are zero.
  EXPECT_EQ(supertask_outcome(edf::calculate_supertask_graph(passing_through(), {byte_buffer({1, 2, 3})})),
            "[1, 2, 3, 0, 0, 0, 0, 0]");
}

// An operator that describes its input anew leaves that description as its output's record:
// a graph output goes out in the layout the graph declares, the elements moved there.
TEST(SupertaskGraph, ReDescribedOutputsGoOutInTheirDeclaredLayout) {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = 1;
  const npu_config::testing::ScopedConfigOverride one_chip(config);
  const struct {
    const char* inner;
    TensorLike output;
    // The values in storage order, not in index order. The input rows are 1 2 3 and 4 5 6.
    // Permuted and stored densely they read 1 4 2 5 3 6; in the third case element (i, j) lies at
    // i + 3j, which puts the same permuted values back in the order 1 to 6.
    std::vector<float> stored;
  } cases[] = {
      {R"({"Permute": {"permutation": [1, 0]}})", f32({3, 2}), {1, 4, 2, 5, 3, 6}},
      {R"({"Tile": {"axis": 0, "size": 2}})", f32({2, 2, 3}), {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}},
      {R"({"Permute": {"permutation": [1, 0]}})",
       TensorLike(strided({{3, 1}, {2, 3}}), ElementKind::Float32),
       {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    npu_ir::LirGraph graph;
    graph.tensors.insert(TensorIndex{1}, f32({2, 3}));
    graph.tensors.insert(TensorIndex{3}, c.output);
    graph.inputs = indices({1});
    graph.outputs = indices({3});
    // Doubled braces are fmt's escape for the JSON's own braces; the single pair in the middle
    // takes the inner operator's text.
    graph.external_operators.operators.insert_or_assign(
        {0}, op(fmt::format(R"({{"Primitive": {{"inputs": [1], "output": 3, "inner": {}}}}})", c.inner)));
    const auto outputs =
        edf::calculate_supertask_graph(graph, {IrBuffer::from_vec(std::vector<float>{1, 2, 3, 4, 5, 6})});
    ASSERT_TRUE(outputs) << outputs.error().message();
    EXPECT_EQ(values_of((*outputs)[0].buffer), c.stored) << c.inner;
  }
}

// Tensor 1 is the input, 3 the output; `operators` fill the rest.
npu_ir::LirGraph f32_graph(std::vector<std::pair<uint64_t, npu_ir::Operator>> operators) {
  npu_ir::LirGraph graph;
  for (const uint64_t index : {1, 2, 3}) graph.tensors.insert(TensorIndex{index}, f32({2}));
  graph.inputs = indices({1});
  graph.outputs = indices({3});
  // The number is the operator's key, which error messages show. A repeated key would replace the
  // earlier operator.
  for (auto& [key, op] : operators) graph.external_operators.operators.insert_or_assign({key}, std::move(op));
  return graph;
}

TEST(SupertaskGraph, EveryOperatorOfTheNodeRunsInDependencyOrder) {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = 1;
  const npu_config::testing::ScopedConfigOverride one_chip(config);
  const auto run = [](const npu_ir::LirGraph& graph) {
    return edf::calculate_supertask_graph(graph, {IrBuffer::from_vec(std::vector<float>{1.5F, 2})});
  };
  // Keyed 7 and 3, the one keyed 7 needing the other's result: 3 = (1 + 1) + 1, twice alike.
  const npu_ir::LirGraph chain = f32_graph({{7, add(2, 1, 3)}, {3, add(1, 1, 2)}});
  // Both passes use the same graph object, so a result left in it by the first would show in the
  // second.
  for (int again = 0; again < 2; ++again) {
    const auto outputs = run(chain).value();
    ASSERT_EQ(outputs.size(), 1u);
    // For 1.5 the steps are 3 and then 4.5, for 2 they are 4 and then 6. All are exact in binary,
    // so comparing with == is sound.
    EXPECT_EQ(values_of(outputs[0].buffer), (std::vector<float>{4.5F, 6}));
  }
  EXPECT_TRUE(chain.tensors.index(TensorIndex{2}).buffer.is_empty()) << "the graph keeps no result";

  struct Case {
    const char* name;
    npu_ir::LirGraph graph;
    // Only the start of the outcome, since the text after it is not pinned down here.
    std::string expected;
  };
  Case cases[] = {
      {"a failing operator is named",
       f32_graph({{3, add(1, 1, 2)}, {7, op(R"({"SymSlice": {"input": 2, "output": 3, "offset": [], "steps": []}})")}}),
       "calculating operator#7 failed. "},
      {"operators that wait for each other", f32_graph({{3, add(1, 3, 2)}, {7, add(2, 1, 3)}}),
       "a dependency cycle kept operators [3, 7] from being calculated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outcome is cut to the expected length first; one that is shorter stays as it is and
    // compares unequal.
    EXPECT_EQ(supertask_outcome(run(c.graph)).substr(0, c.expected.size()), c.expected);
  }

  // One empty buffer satisfies the count of inputs, so the run gets as far as the first operator.
  // That is #3, the only one that does not wait for another's result.
  const auto not_ready = edf::calculate_supertask_graph(chain, {IrBuffer()});
  ASSERT_FALSE(not_ready.has_value());
  EXPECT_TRUE(not_ready.error().message().starts_with("calculating operator#3 failed. "));
  // Checked with ASSERT because the next line indexes the first cause.
  ASSERT_FALSE(not_ready.error().causes().empty());
  EXPECT_TRUE(not_ready.error().causes()[0].starts_with("operator inputs are not ready. "));
  // A wrong number of buffers is the caller's mistake and panics instead of returning an error:
  // left is the graph's one input, right the buffers given.
  EXPECT_EQ(base::testing::panic_message([&] { (void)edf::calculate_supertask_graph(chain, {}); }),
            "assertion `left == right` failed: one input buffer per graph input\n  left: 1\n right: 0");
}

}  // namespace
}  // namespace npu_executor_common
