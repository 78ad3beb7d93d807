// The per-operator cost of the host executor's driver: a chain of 10000 no-op operators (each
// passes its input's record on to its output) calculated one by one through the driver and as
// one graph through the graph calculator, beside the direct calls that do the same work (one
// record copy sharing the data per operator) in the same run. The executor's spans are made at
// the default INFO level and left out at WARN. The copies of the tensor map and the graph that
// each round starts from are not timed.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/event.h"
#include "npu-executor-common/graph/calculator.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-ir/graph/graph.h"
#include "npu-ir/operators/operator.h"

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

constexpr uint64_t kOperators = 10000;

TensorLike tensor() { return TensorLike(npu_ir_common::UnlabeledShape{{16}}, npu_ir_common::ElementKind::Float32); }

// Tensors 0 .. kOperators, tensor 0 holding data; operator i reads tensor i and writes i + 1.
npu_ir::Graph chain() {
  npu_ir::GraphParts parts;
  for (uint64_t i = 0; i <= kOperators; ++i) parts.tensors.insert(TensorIndex{i}, tensor());
  parts.tensors.index_mut(TensorIndex{0}).buffer = IrBuffer::allocate(64);
  parts.inputs = {TensorIndex{0}};
  parts.outputs = {TensorIndex{kOperators}};
  for (uint64_t i = 0; i < kOperators; ++i) {
    parts.operators.operators.insert_or_assign(
        {i}, npu_ir::Operator{"chain/noop", npu_ir::op::Noop{TensorIndex{i}, TensorIndex{i + 1}}});
  }
  parts.operators.next_operator_index = kOperators;
  return npu_ir::Graph::from_parts(std::move(parts)).value();
}

const npu_ir::Graph& shared_chain() {
  static const npu_ir::Graph graph = chain();
  return graph;
}

// Runs the benchmark at the given maximum log level.
class LogLevel {
 public:
  explicit LogLevel(base::log::LevelFilter level) : previous_(base::log::max_level()) {
    base::log::set_max_level(level);
  }
  ~LogLevel() { base::log::set_max_level(previous_); }
  LogLevel(const LogLevel&) = delete;
  LogLevel& operator=(const LogLevel&) = delete;

 private:
  base::log::LevelFilter previous_;
};

void driver(benchmark::State& state, base::log::LevelFilter level) {
  const LogLevel log(level);
  const npu_ir::Graph& graph = shared_chain();
  for (auto _ : state) {
    state.PauseTiming();
    TensorLikeMap map = graph.tensors;
    state.ResumeTiming();
    for (const auto& [index, op] : graph.operators.operators) {
      if (!npu_executor_common::calculate_into_tensor_map(op, map)) state.SkipWithError("calculation failed");
    }
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kOperators));
}

void BM_DriverPerOperator(benchmark::State& state) { driver(state, base::log::LevelFilter::Info); }
void BM_DriverPerOperatorWithoutSpans(benchmark::State& state) { driver(state, base::log::LevelFilter::Warn); }

void BM_GraphCalculator(benchmark::State& state) {
  const LogLevel log(base::log::LevelFilter::Warn);
  for (auto _ : state) {
    state.PauseTiming();
    npu_ir::Graph graph = shared_chain();
    state.ResumeTiming();
    if (!npu_executor_common::Calculator{}.calculate(graph)) state.SkipWithError("calculation failed");
    benchmark::DoNotOptimize(graph);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kOperators));
}

// Baseline: the same record moves done by direct calls.
void BM_DirectRecordCopies(benchmark::State& state) {
  const npu_ir::Graph& graph = shared_chain();
  for (auto _ : state) {
    state.PauseTiming();
    TensorLikeMap map = graph.tensors;
    state.ResumeTiming();
    for (uint64_t i = 0; i < kOperators; ++i) map.index_mut(TensorIndex{i + 1}) = map.index(TensorIndex{i});
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kOperators));
}

BENCHMARK(BM_DirectRecordCopies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverPerOperator)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverPerOperatorWithoutSpans)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphCalculator)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
