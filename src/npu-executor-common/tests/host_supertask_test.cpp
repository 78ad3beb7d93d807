// The host supertask entry: binding the input buffers, the operator it calculates, and the
// outputs laid out chip by chip.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/executor/host_supertask.h"

namespace npu_executor_common {
namespace {

using namespace testing;

// Tensor 1 is the graph's input and output: 8 RawInt8 elements.
npu_ir::LirGraph passing_through() {
  // There is no operator, so the output is the bound input itself and the tests see only how
  // buffers are bound and laid out.
  npu_ir::LirGraph graph;
  graph.tensors.insert(TensorIndex{1}, TensorLike(dims({8}), ElementKind::RawInt8));
  graph.inputs = indices({1});
  graph.outputs = indices({1});
  return graph;
}

// Turns either the error message or the output bytes into one string, so failing and successful
// calls can be checked with the same comparison.
std::string outcome(const base::Result<std::vector<TensorLike>, base::Report>& result) {
  if (!result) return result.error().message();
  std::string text;
  for (const TensorLike& output : result.value()) text += fmt::format("{}", bytes_of(output.buffer));
  return text;
}

IrBuffer bytes(std::vector<uint8_t> values) { return IrBuffer::from_vec(std::move(values)); }

// The process-wide configuration with `count` chips.
npu_config::Config chips(uint32_t count) {
  // Changes a copy only. The tests put it into effect through a scoped override, which ends with
  // the test.
  npu_config::Config config = npu_config::global_config();
  config.num_chips = count;
  return config;
}

TEST(HostSupertask, OutputsAreLaidOutChipByChip) {
  const npu_config::testing::ScopedConfigOverride two_chips(chips(2));
  const npu_ir::LirGraph graph = passing_through();
  // Two chips share 8 elements, 4 each, and the 6 input bytes are split 3 and 3. Each chip's part
  // is filled up with its own zero, so the padding also appears in the middle.
  EXPECT_EQ(outcome(edf::calculate(graph, {bytes({1, 2, 3, 4, 5, 6})})), "[1, 2, 3, 0, 4, 5, 6, 0]");
  // 5 bytes cannot be divided between two chips, while the 10 bytes below can, but give each chip
  // 5 where only 4 fit.
  EXPECT_EQ(outcome(edf::calculate(graph, {bytes({1, 2, 3, 4, 5})})), "invalid buffer size");
  EXPECT_EQ(outcome(edf::calculate(graph, {bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})})),
            "The size from shape(derived from volume) cannot be smaller than buffer length\n"
            "                intra_chip_volume_size: 4 >= intra_chip_buffer_len: 5");
  // The graph itself never takes the buffers.
  EXPECT_TRUE(graph.tensors.index(TensorIndex{1}).buffer.is_empty());
}

TEST(HostSupertask, OneChipWidensShortOutputsAndCalculatesTheFirstOperator) {
  const npu_config::testing::ScopedConfigOverride one_chip(chips(1));
  EXPECT_EQ(outcome(edf::calculate(passing_through(), {bytes({1, 2, 3})})), "[1, 2, 3, 0, 0, 0, 0, 0]");

  // Operators keyed 7 and 3: only 3 runs (2 = 1 + 1), 7 would fail.
  npu_ir::LirGraph graph;
  graph.tensors.insert(TensorIndex{1}, f32({2}));
  graph.tensors.insert(TensorIndex{2}, f32({2}));
  graph.inputs = indices({1});
  graph.outputs = indices({2});
  // The larger key is inserted first, so running operator 3 shows that the choice follows the key
  // and not the insertion order.
  graph.external_operators.operators.insert_or_assign(
      {7}, op(R"({"SymSlice": {"input": 1, "output": 2, "offset": [], "steps": []}})"));
  graph.external_operators.operators.insert_or_assign({3}, add(1, 1, 2));
  // The second run must give the same {3, 4}, which would fail if the first had left anything
  // behind in the graph.
  for (int run = 0; run < 2; ++run) {
    const auto outputs = edf::calculate(graph, {IrBuffer::from_vec(std::vector<float>{1.5F, 2})}).value();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(values_of(outputs[0].buffer), (std::vector<float>{3, 4}));
  }
  // An empty buffer is an ordinary error, and only the fixed start of its message is compared. A
  // wrong number of buffers, below, is a broken precondition and panics.
  EXPECT_EQ(outcome(edf::calculate(graph, {IrBuffer()})).substr(0, 31), "operator inputs are not ready. ");
  EXPECT_EQ(base::testing::panic_message([&] { (void)edf::calculate(graph, {}); }),
            "assertion `left == right` failed: one input buffer per graph input\n  left: 1\n right: 0");
}

// Inputs 1 (two floats) and 2, outputs `outputs`, the operators by key.
npu_ir::LirGraph two_floats(std::vector<TensorIndex> outputs, std::vector<npu_ir::Operator> operators) {
  npu_ir::LirGraph graph;
  graph.tensors.insert(TensorIndex{1}, f32({2}));
  // Tensor 2 is not listed as an input, so its data comes from the graph itself or from an
  // operator.
  graph.tensors.insert(TensorIndex{2}, f32({2}));
  graph.inputs = indices({1});
  graph.outputs = std::move(outputs);
  // Keys follow the order of the list, so the first operator gets the lowest key.
  uint64_t key = 0;
  for (npu_ir::Operator& each : operators) graph.external_operators.operators.insert_or_assign({key++}, each);
  return graph;
}

IrBuffer floats(std::vector<float> values) { return IrBuffer::from_vec(std::move(values)); }

TEST(HostSupertask, APreparedGraphCalculatesAsTheGraphDoesCallAfterCall) {
  const npu_config::testing::ScopedConfigOverride one_chip(chips(1));
  struct Case {
    std::string name;
    npu_ir::LirGraph graph;
    std::vector<std::vector<IrBuffer>> calls;
  };
  // Placed between valid calls, this failing one checks that an error leaves nothing behind that
  // changes the next result.
  const std::vector<IrBuffer> not_ready{IrBuffer()};
  // The sum replaces the weight it reads: every call must read the graph's weight again.
  npu_ir::LirGraph onto_weight = two_floats(indices({2}), {add(1, 2, 2)});
  onto_weight.tensors.index_mut(TensorIndex{2}).buffer = floats({10, 20});
  // The cases cover padding and an oversized input (9 bytes for 8 elements), an output listed
  // twice, a view that shares its input, and an operator that fails on every call.
  std::vector<Case> cases{
      {"a sum onto the weight", onto_weight, {{floats({1, 2})}, {floats({1, 2})}, not_ready, {floats({3, 4})}}},
      {"no operator", passing_through(), {{bytes({1, 2, 3})}, {bytes({9})}, {bytes({1, 2, 3, 4, 5, 6, 7, 8, 9})}}},
      {"sum, the input and the sum again",
       two_floats(indices({2, 1, 2}), {add(1, 1, 2)}),
       {{floats({1.5F, 2})}, not_ready, {floats({3, -4})}}},
      {"a view growing its input",
       two_floats(indices({1, 2}), {op(R"({"View": {"input": 1, "output": 2, "offset_in_bytes": 4}})")}),
       {{floats({1, 2})}, {floats({5, 6})}}},
      {"a failing operator",
       two_floats(indices({2}), {op(R"({"SymSlice": {"input": 1, "output": 2, "offset": [], "steps": []}})")}),
       {{floats({1, 2})}, {floats({1, 2})}}},
  };
  for (Case& each : cases) {
    const auto shared = std::make_shared<const npu_ir::LirGraph>(each.graph);
    // Prepared once for all calls of a case, so state carried from one call to the next would show
    // as a difference from the plain calculation.
    const edf::PreparedGraph prepared(shared);
    for (const std::vector<IrBuffer>& inputs : each.calls) {
      const std::string plain = outcome(edf::calculate(each.graph, inputs));
      EXPECT_EQ(outcome(prepared.calculate(inputs)), plain) << each.name;
    }
  }
}

TEST(HostSupertask, APreparedGraphServesCallsFromSeveralThreadsAtOnce) {
  const npu_config::testing::ScopedConfigOverride one_chip(chips(1));
  const edf::PreparedGraph prepared(std::make_shared<const npu_ir::LirGraph>(two_floats(indices({2}), {add(1, 1, 2)})));
  std::vector<std::thread> callers;
  // One counter per thread, so the threads need no lock. The check itself waits until all have
  // been joined.
  std::vector<int> wrong(4, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    callers.emplace_back([&, t] {
      for (int call = 0; call < 50; ++call) {
        // At the same call number each thread sends a different value: thread 1 at call 5 sends 6
        // and must get {12, 2}. Results swapped between threads can thus be noticed.
        const auto value = static_cast<float>(call) + static_cast<float>(t);
        const auto outputs = prepared.calculate({floats({value, 1})});
        if (!outputs || values_of((*outputs)[0].buffer) != std::vector<float>{2 * value, 2}) ++wrong[t];
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace npu_executor_common
