// The identity test over the 10^4 operators of a graph (Reshape, LowLevelReshape, primitive
// Reshape and ATen View in turn, each between two tensors of one four-axis tagged shape), beside
// a plain loop that looks the same two tensors up and compares their shapes with == in the
// same run. "per_op" is the time per operator.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "npu-executor-common/operator/operator_identity.h"
#include "npu-ir-aten/aten_op.h"
#include "npu-ir-aten/primitive_op.h"
#include "npu-ir/operators/operator.h"

namespace {

using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

constexpr uint64_t kOperators = 10000;

struct Graph {
  TensorLikeMap tensors;
  std::vector<npu_ir::OperatorOption> operators;
  std::vector<std::pair<TensorIndex, TensorIndex>> pairs;
};

npu_ir::OperatorOption identity_candidate(uint64_t i) {
  const TensorIndex in{i};
  const TensorIndex out{i + 1};
  switch (i % 4) {
    case 0: return npu_ir::op::Reshape{in, out};
    case 1: return npu_ir::op::LowLevelReshape{in, out};
    case 2: return npu_ir::op::Primitive{{in}, out, npu_ir_aten::primitive::Reshape{{2, 4, 8, 16}}};
    default: return npu_ir::op::Aten{{in}, {out}, npu_ir_aten::AtenOp(npu_ir_aten::aten::View{{2, 4, 8, 16}})};
  }
}

// Tensors 0 .. kOperators; operator i reads tensor i and writes i + 1.
const Graph& chain() {
  static const Graph graph = [] {
    Graph g;
    npu_ir_common::TaggedShape shape;
    for (const auto& [label, size] : {std::pair{"n", 2}, {"c", 4}, {"h", 8}, {"w", 16}}) {
      shape.inner.push_back({npu_ir_common::AxisTag::new_label(label), static_cast<uint64_t>(size)});
    }
    for (uint64_t i = 0; i <= kOperators; ++i) {
      g.tensors.insert(TensorIndex{i}, TensorLike(shape, npu_ir_common::ElementKind::Float32));
    }
    for (uint64_t i = 0; i < kOperators; ++i) {
      g.operators.push_back(identity_candidate(i));
      g.pairs.emplace_back(TensorIndex{i}, TensorIndex{i + 1});
    }
    return g;
  }();
  return graph;
}

void per_operator(benchmark::State& state) {
  state.counters["per_op"] = benchmark::Counter(static_cast<double>(state.iterations() * kOperators),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_IsIdentityPerOperator(benchmark::State& state) {
  const Graph& graph = chain();
  for (auto _ : state) {
    uint64_t identities = 0;
    for (const npu_ir::OperatorOption& option : graph.operators) {
      const auto answer = npu_executor_common::is_identity(option, graph.tensors);
      identities += answer && *answer ? 1 : 0;
    }
    if (identities != kOperators) state.SkipWithError("an operator was no identity");
    benchmark::DoNotOptimize(identities);
  }
  per_operator(state);
}

// Baseline: the two lookups and the shape comparison alone.
void BM_ShapeComparePerOperator(benchmark::State& state) {
  const Graph& graph = chain();
  for (auto _ : state) {
    uint64_t identities = 0;
    for (const auto& [in, out] : graph.pairs) {
      identities += graph.tensors.index(in).shape == graph.tensors.index(out).shape ? 1 : 0;
    }
    if (identities != kOperators) state.SkipWithError("two shapes differed");
    benchmark::DoNotOptimize(identities);
  }
  per_operator(state);
}

BENCHMARK(BM_ShapeComparePerOperator)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IsIdentityPerOperator)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
