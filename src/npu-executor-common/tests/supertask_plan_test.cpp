// The plan of a supertask graph: its runs give what the per-run calculation gives, one plan
// serves runs in a row and at once, and an output is written over an operand only where
// nothing reads that operand afterwards.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/executor/supertask_graph.h"
#include "npu-executor-common/executor/supertask_plan.h"
#include "npu-executor-common/internal/serial_sizes.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using Outcome = base::Result<std::vector<TensorLike>, base::Report>;

// Tensor 1 is the input, 2 a weight of {0.5, 0.25}, every other tensor of `tensors` a result
// without data; all hold two floats. Operators are keyed 0, 1, ... in list order.
npu_ir::LirGraph two_float_graph(std::initializer_list<uint64_t> tensors, std::initializer_list<uint64_t> outputs,
                                 std::vector<npu_ir::Operator> operators) {
  npu_ir::LirGraph graph;
  graph.tensors.insert(TensorIndex{1}, f32({2}));
  graph.tensors.insert(TensorIndex{2}, f32({2}, {0.5F, 0.25F}));
  for (const uint64_t index : tensors) graph.tensors.insert(TensorIndex{index}, f32({2}));
  graph.inputs = indices({1});
  graph.outputs = indices(outputs);
  uint64_t key = 0;
  for (npu_ir::Operator& each : operators)
    graph.external_operators.operators.insert_or_assign({key++}, std::move(each));
  graph.external_operators.next_operator_index = key;
  return graph;
}

std::string outcome_text(const Outcome& outcome) {
  if (!outcome) return fmt::format("{} {}", outcome.error().message(), fmt::join(outcome.error().causes(), " "));
  std::string text;
  for (const TensorLike& output : *outcome) text += fmt::format("{} ", values_of(output.buffer));
  return text;
}

// The buffers alone, as outcome_text writes them.
std::string outcome_text(const base::Result<edf::OutputBuffers, base::Report>& outcome) {
  if (!outcome) return fmt::format("{} {}", outcome.error().message(), fmt::join(outcome.error().causes(), " "));
  std::string text;
  for (const IrBuffer& output : *outcome) text += fmt::format("{} ", values_of(output));
  return text;
}

IrBuffer input(std::vector<float> values) { return IrBuffer::from_vec(std::move(values)); }

class SupertaskPlanTest : public ::testing::Test {
 protected:
  SupertaskPlanTest() : one_chip_(one_chip()) {}

 private:
  static npu_config::Config one_chip() {
    npu_config::Config config = npu_config::global_config();
    config.num_chips = 1;
    return config;
  }
  npu_config::testing::ScopedConfigOverride one_chip_;
};

TEST_F(SupertaskPlanTest, RunsGiveWhatThePerRunCalculationGives) {
  struct Case {
    const char* name;
    npu_ir::LirGraph graph;
    std::vector<IrBuffer> inputs;
    bool planned;
  };
  const auto symbolic = op(R"({"SymSlice": {"input": 3, "output": 4, "offset": [], "steps": []}})");
  Case cases[] = {
      {"one operator", two_float_graph({3}, {3}, {add(1, 2, 3)}), {input({1, 2})}, true},
      // Keyed 0 and 1, the one keyed 0 needing the other's result.
      {"operators out of key order", two_float_graph({3, 4}, {4}, {add(3, 2, 4), add(1, 2, 3)}), {input({1, 2})}, true},
      {"a chain read twice at its end",
       two_float_graph({3, 4, 5}, {5, 3}, {add(1, 2, 3), add(3, 2, 4), add(4, 4, 5)}),
       {input({1, 2})},
       true},
      {"a failing operator", two_float_graph({3, 4}, {4}, {add(1, 2, 3), symbolic}), {input({1, 2})}, true},
      {"an input without data", two_float_graph({3, 4}, {4}, {add(1, 2, 3), add(3, 2, 4)}), {IrBuffer()}, true},
      {"operators that wait for each other",
       two_float_graph({3, 4}, {4}, {add(1, 4, 3), add(3, 2, 4)}),
       {input({1, 2})},
       false},
      {"an output without a record", two_float_graph({3}, {3, 9}, {add(1, 2, 3)}), {input({1, 2})}, true},
      // Runs whose steps went the general way too get their records back whole.
      {"a pass-through, then an add", two_float_graph({3, 4}, {4}, {noop(1, 3), add(3, 2, 4)}), {input({1, 2})}, true},
      {"the input given back as an output", two_float_graph({3}, {1, 3}, {add(1, 2, 3)}), {input({1, 2})}, true},
      {"an output listed twice", two_float_graph({3}, {3, 3}, {add(1, 2, 3)}), {input({1, 2})}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const edf::SupertaskPlan plan(c.graph);
    EXPECT_EQ(plan.planned(), c.planned);
    const std::string expected = outcome_text(edf::calculate_supertask_graph(c.graph, c.inputs));
    EXPECT_EQ(outcome_text(plan.calculate(c.inputs)), expected);
    EXPECT_EQ(outcome_text(plan.calculate(c.inputs)), expected) << "a second run";
    // The buffers alone, and the records again from the map those runs gave back.
    for (int again = 0; again < 2; ++again) {
      std::vector<IrBuffer> inputs = c.inputs;
      EXPECT_EQ(outcome_text(plan.calculate_buffers(inputs)), expected) << "buffers alone";
    }
    EXPECT_EQ(outcome_text(plan.calculate(c.inputs)), expected) << "records after buffers";
  }
}

// x -> a = x + w -> b = a + w -> c = b + w: the last two write over the sum they read.
TEST_F(SupertaskPlanTest, RunsInARowAndAtOnceGiveTheSameBytes) {
  const npu_ir::LirGraph graph = two_float_graph({3, 4, 5}, {5}, {add(1, 2, 3), add(3, 2, 4), add(4, 2, 5)});
  const edf::SupertaskPlan plan(graph);
  EXPECT_EQ(plan.in_place_steps(), 2u);
  const IrBuffer x = input({1, 2});
  for (int again = 0; again < 2; ++again) EXPECT_EQ(outcome_text(plan.calculate({x})), "[2.5, 2.75] ");

  // Each thread's runs on its own input, all alike: the first run's text and how many differ.
  std::vector<std::string> first(8);
  std::vector<int> differing(first.size());
  std::vector<std::thread> runs;
  for (size_t t = 0; t < first.size(); ++t) {
    runs.emplace_back([&, t] {
      first[t] = outcome_text(plan.calculate({input({float(t), 1})}));
      for (int i = 0; i < 50; ++i) differing[t] += outcome_text(plan.calculate({input({float(t), 1})})) != first[t];
    });
  }
  for (std::thread& run : runs) run.join();
  for (size_t t = 0; t < first.size(); ++t) {
    EXPECT_EQ(first[t], fmt::format("[{}, 1.75] ", float(t) + 1.5F));
    EXPECT_EQ(differing[t], 0);
  }
  // Neither the caller's input nor the graph's weight and records took a result.
  EXPECT_EQ(values_of(x), (std::vector<float>{1, 2}));
  EXPECT_EQ(values_of(graph.tensors.index(TensorIndex{2}).buffer), (std::vector<float>{0.5F, 0.25F}));
  EXPECT_TRUE(graph.tensors.index(TensorIndex{4}).buffer.is_empty());
}

// A run gives its working map back for the next one: the map keeps none of the run's buffers
// (the caller's input stays the caller's alone), and the next run computes anew.
TEST_F(SupertaskPlanTest, AMapGivenBackHoldsNoBufferOfItsRun) {
  const npu_ir::LirGraph graph = two_float_graph({3, 4}, {4}, {add(1, 2, 3), add(3, 2, 4)});
  const edf::SupertaskPlan plan(graph);
  IrBuffer x = input({1, 2});
  const uint8_t* block = x.as_slice().data();
  EXPECT_EQ(outcome_text(plan.calculate({x})), "[2, 2.5] ");
  x.make_mut();
  EXPECT_EQ(x.as_slice().data(), block) << "a spare map still holds the input";
  EXPECT_EQ(outcome_text(plan.calculate({input({3, 4})})), "[4, 4.5] ");
  EXPECT_EQ(outcome_text(plan.calculate({IrBuffer()})),
            outcome_text(edf::calculate_supertask_graph(graph, {IrBuffer()})));
}

TEST_F(SupertaskPlanTest, AnOperandStillReadOrSharedIsNotWrittenOver) {
  struct Case {
    const char* name;
    npu_ir::LirGraph graph;
    size_t in_place;
    std::string expected;
  };
  Case cases[] = {
      // a = x + w is read by b and by c = a + b: only c may write over a (or b).
      {"a sum read by two operators", two_float_graph({3, 4, 5}, {5}, {add(1, 2, 3), add(3, 2, 4), add(3, 4, 5)}), 1,
       "[3.5, 4.75] "},
      // a = x + w is an output too, so the sum after it takes a block of its own.
      {"a sum that is an output", two_float_graph({3, 4}, {4, 3}, {add(1, 2, 3), add(3, 2, 4)}), 0,
       "[2, 2.5] [1.5, 2.25] "},
      // Tensor 3 passes the caller's input on: the add writes over a copy of its own.
      {"a pass-through of the input", two_float_graph({3, 4}, {4}, {noop(1, 3), add(3, 2, 4)}), 1, "[1.5, 2.25] "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const edf::SupertaskPlan plan(c.graph);
    EXPECT_EQ(plan.in_place_steps(), c.in_place);
    const IrBuffer x = input({1, 2});
    EXPECT_EQ(outcome_text(plan.calculate({x})), c.expected);
    EXPECT_EQ(values_of(x), (std::vector<float>{1, 2}));
  }
}

// The graph with every tensor laid out densely by a strided shape; the graphs are made with
// unlabeled shapes, which lie densely too.
npu_ir::LirGraph strided_dense(npu_ir::LirGraph graph) {
  for (auto& [index, tensor] : graph.tensors)
    tensor.shape = npu_ir_common::StridedShape{{{npu_ir_common::AxisTag::new_label("a"), 2, 1}}, 0};
  return graph;
}

// Each case gives every output memory of the given bytes; an output is written there when one
// element-wise operator alone writes it, it is no input and its bytes fit: with strided and
// with unlabeled shapes (an unlabeled output was written into a block of its own, then copied
// into the memory, a whole second copy of the output at its peak).
TEST_F(SupertaskPlanTest, AnOutputIsWrittenStraightIntoTheCallersMemoryWhereItFits) {
  struct Case {
    const char* name;
    npu_ir::LirGraph graph;
    size_t target_bytes;
    std::vector<bool> written_there;
  };
  Case cases[] = {
      {"a chain's end", two_float_graph({3, 4}, {4}, {add(1, 2, 3), add(3, 2, 4)}), 8, {true}},
      {"an output read by a later operator",
       two_float_graph({3, 4}, {4, 3}, {add(1, 2, 3), add(3, 2, 4)}),
       8,
       {true, true}},
      {"the input as an output", two_float_graph({3}, {1, 3}, {add(1, 2, 3)}), 8, {false, true}},
      {"an output passed on by a pass-through", two_float_graph({3}, {3}, {noop(1, 3)}), 8, {false}},
      {"memory of another size", two_float_graph({3}, {3}, {add(1, 2, 3)}), 12, {false}},
  };
  for (const bool strided : {false, true}) {
    for (Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {} shapes", c.name, strided ? "strided" : "unlabeled"));
      if (strided) c.graph = strided_dense(c.graph);
      const edf::SupertaskPlan plan(c.graph);
      const std::vector<IrBuffer> inputs{input({1, 2})};
      const std::string expected = outcome_text(edf::calculate_supertask_graph(c.graph, inputs));
      {
        std::vector<std::vector<uint8_t>> memory(c.graph.outputs.size(), std::vector<uint8_t>(c.target_bytes));
        const std::vector<std::span<uint8_t>> targets(memory.begin(), memory.end());
        const Outcome outcome = plan.calculate(inputs, targets);
        EXPECT_EQ(outcome_text(outcome), expected);
        ASSERT_TRUE(outcome);
        for (size_t k = 0; k < memory.size(); ++k) {
          const bool there = (*outcome)[k].buffer.as_slice().data() == memory[k].data();
          EXPECT_EQ(there, c.written_there[k]) << "output " << k;
          if (!there) EXPECT_EQ(memory[k], std::vector<uint8_t>(c.target_bytes)) << "output " << k;
        }
      }
      // The map kept for the next run holds none of that memory.
      EXPECT_EQ(outcome_text(plan.calculate(inputs)), expected) << "a second run";
    }
  }
}

// An element-wise step decides once, from its records as the graph has them, how it walks
// them; a step of the general way before it may give its operand another layout (a
// pass-through of an input laid out by columns), which it then reads as that layout says, in
// the first run and in the next.
TEST_F(SupertaskPlanTest, AStepAfterOneOfTheGeneralWayReadsItsOperandAsItIsLaidOut) {
  npu_ir::LirGraph graph;
  const Shape by_rows = testing::strided({{2, 2}, {2, 1}});
  graph.tensors.insert(TensorIndex{1}, TensorLike(testing::strided({{2, 1}, {2, 2}}), ElementKind::Float32));
  graph.tensors.insert(TensorIndex{2}, TensorLike(by_rows, ElementKind::Float32));
  graph.tensors.index_mut(TensorIndex{2}).buffer = input({0, 10, 20, 30});
  graph.tensors.insert(TensorIndex{3}, TensorLike(by_rows, ElementKind::Float32));
  graph.tensors.insert(TensorIndex{4}, TensorLike(by_rows, ElementKind::Float32));
  graph.inputs = indices({1});
  graph.outputs = indices({4});
  graph.external_operators.operators.insert_or_assign({0}, noop(1, 3));
  graph.external_operators.operators.insert_or_assign({1}, add(3, 2, 4));
  graph.external_operators.next_operator_index = 2;
  const edf::SupertaskPlan plan(graph);
  ASSERT_TRUE(plan.planned());
  const std::vector<IrBuffer> inputs{input({1, 2, 3, 4})};
  EXPECT_EQ(outcome_text(edf::calculate_supertask_graph(graph, inputs)), "[1, 13, 22, 34] ");
  for (int again = 0; again < 2; ++again) EXPECT_EQ(outcome_text(plan.calculate(inputs)), "[1, 13, 22, 34] ");
}

// Runs stay on the calling thread, outside the executor's arena, only when every operator is
// element-wise and every tensor a run binds, reads, writes or lays out is below the kernels'
// parallel size; they still compute under the fixed environment: the caller's flush of
// subnormal values does not reach them.
TEST_F(SupertaskPlanTest, OnlySmallElementwisePlansRunSerially) {
  const auto sized = [](uint64_t input, uint64_t weight, uint64_t sum, std::vector<npu_ir::Operator> operators,
                        std::initializer_list<uint64_t> outputs) {
    npu_ir::LirGraph graph;
    graph.tensors.insert(TensorIndex{1}, f32({input}));
    graph.tensors.insert(TensorIndex{2}, f32({weight}, std::vector<float>(weight, 1e-40F)));
    graph.tensors.insert(TensorIndex{3}, f32({sum}));
    graph.inputs = indices({1});
    graph.outputs = indices(outputs);
    uint64_t key = 0;
    for (npu_ir::Operator& each : operators) graph.external_operators.operators.insert_or_assign({key++}, each);
    graph.external_operators.next_operator_index = key;
    return graph;
  };
  constexpr uint64_t kBelow = kSerialElements - 1;
  struct Case {
    const char* name;
    npu_ir::LirGraph graph;
    bool serial;
  };
  Case cases[] = {
      {"an add just below the size", sized(kBelow, kBelow, kBelow, {add(1, 2, 3)}, {3}), true},
      {"an add of the size", sized(kSerialElements, kSerialElements, kSerialElements, {add(1, 2, 3)}, {3}), false},
      {"a pass-through", sized(kBelow, kBelow, kBelow, {noop(1, 3)}, {3}), false},
      {"a large input given back", sized(kSerialElements, 2, 2, {add(2, 2, 3)}, {1, 3}), false},
      {"a large weight read", sized(2, kSerialElements, 2, {add(1, 2, 3)}, {3}), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const edf::SupertaskPlan plan(c.graph);
    ASSERT_TRUE(plan.planned());
    EXPECT_EQ(plan.runs_serially(), c.serial);
  }
  // Sums of subnormal values, which the caller's settings would flush to zero.
  const npu_ir::LirGraph small = sized(4, 4, 4, {add(1, 2, 3)}, {3});
  const edf::SupertaskPlan plan(small);
  ASSERT_TRUE(plan.runs_serially());
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // flush to zero, denormals are zero
  const Outcome outcome = plan.calculate({input({1e-40F, 2e-40F, 0, -1e-40F})});
  _mm_setcsr(saved);
  ASSERT_TRUE(outcome);
  volatile float w = 1e-40F;
  EXPECT_EQ(values_of((*outcome)[0].buffer), (std::vector<float>{1e-40F + w, 2e-40F + w, w, 0}));
}

}  // namespace
}  // namespace npu_executor_common
