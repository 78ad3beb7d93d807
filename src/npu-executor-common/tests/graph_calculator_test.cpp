// The graph calculator: the order of operators, the release of consumed tensors, the context of
// a failed operator, dependency cycles, and the sub-graphs and repeats of the driver that run
// through it.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/event.h"
#include "executor_test_support.h"
#include "npu-executor-common/graph/calculator.h"
#include "npu-executor-common/graph/topological_order.h"
#include "npu-executor-common/operator/operator_calculate.h"

namespace npu_executor_common {
namespace {

using namespace testing;
namespace log = base::log;

// The operator indices the calculator reports, in order.
class OperatorRecorder : public log::Subscriber {
 public:
  // Sorts the events of the calculator's log target into operator indices and other messages,
  // which in these tests report the release of tensors. The tests therefore depend on the exact
  // target and message wording.
  void on_event(const log::Event& event) override {
    const std::string_view prefix = "graph::Calculator::calculate_operator(";
    // The tests open logging up to Trace, so events from other targets arrive here too and have to
    // be dropped.
    if (event.target != "npu_executor_common::operator::calculate::graph") return;
    // Guards the two lists while events are appended. The getters take no lock, so they are meant
    // to be read after the calculation has returned.
    const std::lock_guard lock(mutex_);
    if (event.message.starts_with(prefix)) {
      // stoull stops at the first character that is not a digit, so the text after the index needs
      // no trimming. It throws if no digit follows the prefix.
      calculated_.push_back(std::stoull(event.message.substr(prefix.size())));
    } else {
      other_.push_back(event.message);
    }
  }
  void on_span_enter(const log::SpanData&) override {}
  void on_span_exit(const log::SpanData&) override {}

  std::vector<uint64_t> calculated() const { return calculated_; }
  std::vector<std::string> other() const { return other_; }

 private:
  std::mutex mutex_;
  std::vector<uint64_t> calculated_;
  std::vector<std::string> other_;
};

// Routes logging into a recorder for the length of one test. GoogleTest builds a new fixture
// object for each test, so every test starts with empty lists.
class GraphCalculator : public ::testing::Test {
 protected:
  // Keeps the previous subscriber and level for TearDown, then raises the level so that trace
  // events reach the recorder.
  void SetUp() override {
    previous_ = log::set_subscriber(recorder_);
    previous_level_ = log::max_level();
    log::set_max_level(log::LevelFilter::Trace);
  }
  // Without restoring both, later tests in the same process would go on logging into this recorder
  // at Trace level.
  void TearDown() override {
    log::set_subscriber(previous_);
    log::set_max_level(previous_level_);
  }

  std::shared_ptr<OperatorRecorder> recorder_ = std::make_shared<OperatorRecorder>();
  std::shared_ptr<log::Subscriber> previous_;
  log::LevelFilter previous_level_ = log::LevelFilter::Info;
};

TEST(TopologicalOrder, LastReadyFirstAndEarliestSuccessorNext) {
  // Takes the graph by value, so `sources` can be extended again below whatever the walk does to
  // its argument. The walk ends when next() yields nothing, which may happen before every node has
  // been returned.
  const auto order_of = [](DirectedGraph graph) {
    TopologicalOrder order(graph);
    std::vector<uint32_t> nodes;
    while (const auto node = order.next(graph)) nodes.push_back(*node);
    return nodes;
  };
  DirectedGraph sources;
  for (int i = 0; i < 3; ++i) sources.add_node();
  // All three nodes are ready from the start, and the one added last comes first.
  EXPECT_EQ(order_of(sources), (std::vector<uint32_t>{2, 1, 0}));
  DirectedGraph fan = sources;
  fan.add_edge(0, 1);
  fan.add_edge(0, 2);
  // Only 0 is ready at first. It releases 1 and 2 together, and these run in ascending order, the
  // reverse of the order among initial sources.
  EXPECT_EQ(order_of(fan), (std::vector<uint32_t>{0, 1, 2}));
  DirectedGraph cycle = sources;
  cycle.add_edge(1, 2);
  cycle.add_edge(2, 1);
  // 1 and 2 each wait for the other, so neither becomes ready. A cycle shows only as nodes absent
  // from the order, not as an error at this level.
  EXPECT_EQ(order_of(cycle), (std::vector<uint32_t>{0}));
}

TEST_F(GraphCalculator, IndependentSourcesRunLastFirstThenTheirConsumer) {
  // A: 1 + 1 -> 2, B: 1 + 1 -> 3, C: 2 + 3 -> 4.
  npu_ir::Graph g = graph({{1, f32({2}, {1, 2})}, {2, f32({2})}, {3, f32({2})}, {4, f32({2})}}, {1}, {4},
                          {add(1, 1, 2), add(1, 1, 3), add(2, 3, 4)});
  ASSERT_TRUE(Calculator{}.calculate(g));
  // Operators 0 and 1 both need just the graph input, so the later one runs first. Operator 2 has
  // to wait for both of their results.
  EXPECT_EQ(recorder_->calculated(), (std::vector<uint64_t>{1, 0, 2}));
  // {1, 2} doubles to {2, 4} in tensors 2 and 3, and their sum is {4, 8}.
  EXPECT_EQ(values_of(g.tensors.index(TensorIndex{4}).buffer), (std::vector<float>{4, 8}));
  // Consumed tensors let go of their data, the graph input among them; the output keeps its.
  for (const uint64_t released : {1, 2, 3}) EXPECT_TRUE(g.tensors.index(TensorIndex{released}).buffer.is_empty());
  // Tensor 1 has two readers, so it can go only after the second of them. Tensors 2 and 3 follow
  // once operator 2 has read them. Comparing the whole list also rules out a message for output 4.
  EXPECT_EQ(recorder_->other(), (std::vector<std::string>{"Remove tensor#1", "Remove tensor#2", "Remove tensor#3"}));
}

TEST_F(GraphCalculator, ASourceRunsBeforeItsConsumersInOperatorOrder) {
  // A: 1 + 1 -> 2; B: 2 + 2 -> 3 (reads 2 twice); C: 2 + 1 -> 4. Output 2 is kept.
  npu_ir::Graph g = graph({{1, f32({1}, {3})}, {2, f32({1})}, {3, f32({1})}, {4, f32({1})}}, {1}, {2, 3, 4},
                          {add(1, 1, 2), add(2, 2, 3), add(2, 1, 4)});
  ASSERT_TRUE((Calculator{false, false, true}.calculate(g)));
  // Reading tensor 2 twice must neither hold B back nor make it run twice.
  EXPECT_EQ(recorder_->calculated(), (std::vector<uint64_t>{0, 1, 2}));
  // Tensor 2 is 3 + 3 = 6, so B gives 6 + 6 = 12 and C gives 6 + 3 = 9.
  EXPECT_EQ(values_of(g.tensors.index(TensorIndex{3}).buffer), (std::vector<float>{12}));
  EXPECT_EQ(values_of(g.tensors.index(TensorIndex{4}).buffer), (std::vector<float>{9}));
  // Tensor 2 has no reader left at this point, but as a graph output it is not released. Only
  // tensor 1 is.
  EXPECT_FALSE(g.tensors.index(TensorIndex{2}).buffer.is_empty());
  EXPECT_EQ(recorder_->other(), (std::vector<std::string>{"Remove tensor#1"}));
}

TEST_F(GraphCalculator, AFailedOperatorCarriesItsContextAndEarlierResultsStay) {
  // SymSlice can be placed in a graph but not calculated, which makes operator 1 fail after
  // operator 0 has succeeded.
  npu_ir::Graph g = graph({{1, f32({1}, {3})}, {2, f32({1})}, {3, f32({1})}}, {1}, {3},
                          {add(1, 1, 2), op(R"({"SymSlice": {"input": 2, "output": 3, "offset": [], "steps": []}})")});
  const auto result = Calculator{}.calculate(g);
  ASSERT_FALSE(result);
  // The message combines the operator's key with its printed form. The reason is kept apart as a
  // cause, and long_form() is what shows it under "Caused by:".
  EXPECT_EQ(result.error().message(),
            fmt::format("calculating operator#1 failed. {}", *g.operators.operators.find({1})));
  EXPECT_TRUE(result.error().message().starts_with("calculating operator#1 failed. SymSlice\n"));
  EXPECT_EQ(result.error().causes(), (std::vector<std::string>{"cannot calculate symbolic operator, SymSlice"}));
  EXPECT_TRUE(result.error().long_form().find("Caused by:") != std::string::npos);
  // Operator 1 failed to consume tensor 2, so its value 3 + 3 = 6 is still in the graph and has
  // not been released.
  EXPECT_EQ(values_of(g.tensors.index(TensorIndex{2}).buffer), (std::vector<float>{6}));
}

TEST_F(GraphCalculator, ADependencyCycleIsAnErrorNamingTheOperatorsLeftOut) {
  // 0 runs; 1 and 2 read each other's outputs and never become ready.
  npu_ir::Graph g = graph({{1, f32({1}, {1})}, {2, f32({1})}, {3, f32({1})}, {4, f32({1})}}, {1}, {2, 4},
                          {add(1, 1, 2), add(1, 4, 3), add(1, 3, 4)});
  const auto result = Calculator{}.calculate(g);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "a dependency cycle kept operators [1, 2] from being calculated");
  // Operator 0 was still calculated: the cycle is reported after the operators that could run, not
  // before the first one.
  EXPECT_EQ(recorder_->calculated(), (std::vector<uint64_t>{0}));
}

TEST_F(GraphCalculator, SkippedOperatorsKeepTheirInputsAndTheOrder) {
  // Tensor 2 already holds 7, whereas operator 0 would write 1 + 1 = 2 into it. The final 7 in
  // tensor 3 therefore shows that operator 0 was left out and its stored output was used.
  npu_ir::Graph g =
      graph({{1, f32({1}, {1})}, {2, f32({1}, {7})}, {3, f32({1})}}, {1}, {3}, {add(1, 1, 2), noop(2, 3)});
  g.tensors.index_mut(TensorIndex{2}).buffer_type = npu_ir_common::BufferType::Vrf;
  ASSERT_TRUE((Calculator{false, true, true}.calculate(g)));
  EXPECT_EQ(recorder_->calculated(), (std::vector<uint64_t>{1}));
  // The only reader of tensor 1 was skipped, so nothing consumed it and its data stays.
  EXPECT_FALSE(g.tensors.index(TensorIndex{1}).buffer.is_empty());
  EXPECT_EQ(values_of(g.tensors.index(TensorIndex{3}).buffer), (std::vector<float>{7}));
}

TEST(DriverGraphs, SubGraphRunsACopyOfItsGraphOnTheOperatorsInputs) {
  // inner: 10 + 10 -> 11
  npu_ir::Graph inner = graph({{10, f32({2})}, {11, f32({2})}}, {10}, {11}, {add(10, 10, 11)});
  TensorLikeMap map;
  map.insert(TensorIndex{1}, f32({2}, {1, 2}));
  map.insert(TensorIndex{2}, f32({2}));
  // Outer and inner tensors have different indices and are matched through the input and output
  // lists: outer 1 feeds inner 10, and inner 11 comes back as outer 2.
  const npu_ir::Operator sub{"test/sub", npu_ir::op::SubGraph{indices({1}), indices({2}), inner, std::nullopt}};
  const OutputPairs pairs = calculate_multi_output(sub, map).value();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(values_of(pairs[0].second.buffer), (std::vector<float>{2, 4}));
  // The operator's own graph never takes the data.
  EXPECT_TRUE(sub.option.get_if<npu_ir::op::SubGraph>()->inner->tensors.index(TensorIndex{10}).buffer.is_empty());
}

TEST(DriverGraphs, RepeatRunsOneCopyPerChunkIntoTheMapsRecords) {
  npu_ir::Graph inner = graph({{10, f32({1})}, {11, f32({1})}}, {10}, {11}, {add(10, 10, 11)});
  TensorLikeMap map;
  map.insert(TensorIndex{1}, f32({1}, {1}));
  map.insert(TensorIndex{2}, f32({1}, {5}));
  TensorLike out = f32({1});
  // The name is set only on the outer records, so finding it on a result shows that the result was
  // written into the map's record and not taken from inner tensor 11.
  out.name = "model/out";
  map.insert(TensorIndex{3}, out);
  map.insert(TensorIndex{4}, out);
  // Two repeats share two inputs and two outputs, so each copy of the inner graph gets one of
  // each: 1 to 3 gives 1 + 1 = 2, and 2 to 4 gives 5 + 5 = 10.
  const npu_ir::Operator repeat{"test/repeat", npu_ir::op::Repeat{indices({1, 2}), indices({3, 4}), inner, 2,
                                                                  std::vector<npu_ir::KernelSparsity>(2)}};
  const OutputPairs pairs = calculate_multi_output(repeat, map).value();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, TensorIndex{3});
  EXPECT_EQ(values_of(pairs[0].second.buffer), (std::vector<float>{2}));
  EXPECT_EQ(pairs[1].first, TensorIndex{4});
  EXPECT_EQ(values_of(pairs[1].second.buffer), (std::vector<float>{10}));
  EXPECT_EQ(pairs[1].second.name, "model/out");
}

}  // namespace
}  // namespace npu_executor_common
