// Copying a graph of 10,000 operators (tensor moves, concatenations, convolutions and
// scheduled subgraphs whose tables are shared, each writing a tensor of its own), as the
// executor copies the graphs it runs, beside the parse of the graph's stored text and a
// memcpy of that text's bytes in the same run.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "npu-ir/operators/operator.h"
#include "text_baselines.h"

namespace {

constexpr int kOperators = 10000;

std::string payload(int i) {
  switch (i % 4) {
    case 0: return fmt::format(R"({{"Noop": {{"input": {}, "output": {}}}}})", i, i + 1);
    case 1: return fmt::format(R"({{"Concatenation": {{"inputs": [{}, {}], "output": {}, "axis": 0}}}})", i, i, i + 1);
    case 2:
      return fmt::format(R"({{"Conv2d": {{"input": {}, "filter": {}, "bias": {}, "output": {},
          "padding": {{"top": 1, "left": 1, "bottom": 1, "right": 1}}, "stride": {{"height": 1, "width": 1}},
          "dilation": {{"height": 1, "width": 1}}, "clipping": {{"min": -1.5, "max": 6}}, "groups": 1}}}})",
                         i, i, i, i + 1);
    default: {
      std::string inner;
      for (int k = 0; k < 8; ++k) {
        inner += fmt::format(R"({}{{"name": "s{}", "option": {{"Noop": {{"input": {}, "output": {}}}}}}})",
                             k == 0 ? "" : ",", k, k, k + 1);
      }
      return fmt::format(R"({{"ScheduledSubGraph": {{"inputs": [{}], "outputs": [{}], "input_buffer_types": [],
          "output_buffer_types": [], "reserved_area": {{}}, "inner_scheduled_operators": [{}],
          "inner_tensors": {{"inner": {{}}}}, "inner_allocs": {{}}, "inner_lifetimes": [{{"begin": 0, "end": 2}}],
          "inner_inputs": [], "inner_outputs": [], "subgraph_id": 0, "inner_cycles": 1}}}})",
                         i, i + 1, inner);
    }
  }
}

std::string graph_text() {
  std::string tensors;
  for (int t = 0; t <= kOperators; ++t) {
    tensors += fmt::format(
        R"({}"{}": {{"shape": {{"UnlabeledShape": {{"inner": {{"sizes": [2, 3]}}}}}}, "element_type": "Float32",
            "buffer": [], "name": "t{}", "source": "Unknown", "buffer_type": "Dram"}})",
        t == 0 ? "" : ",", t, t);
  }
  std::string operators;
  for (int i = 0; i < kOperators; ++i) {
    operators +=
        fmt::format(R"({}"{}": {{"name": "model/layer{}/op", "option": {}}})", i == 0 ? "" : ",", i, i, payload(i));
  }
  return fmt::format(R"({{"tensors": {{"inner": {{{}}}}}, "inputs": [0], "outputs": [{}],
      "operators": {{"operators": {{{}}}, "next_operator_index": {}}}, "hidden_outputs": []}})",
                     tensors, kOperators, operators, kOperators);
}

const std::string& text() {
  static const std::string graph = graph_text();
  return graph;
}

const npu_ir::Graph& graph() {
  static const npu_ir::Graph read = [] {
    const base::json::Document document = base::json::parse(text()).value();
    return base::json::read<npu_ir::Graph>(document.root()).value();
  }();
  return read;
}

void BM_CopyGraph(benchmark::State& state) {
  const npu_ir::Graph& source = graph();
  for (auto _ : state) {
    npu_ir::Graph copy = source;
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations() * kOperators);
}
BENCHMARK(BM_CopyGraph)->Unit(benchmark::kMicrosecond);

// Baselines: the parse of the same text into the value tree, and a memcpy of its bytes.
void BM_ParseGraphText(benchmark::State& state) { bench_support::parse_text(state, text()); }
BENCHMARK(BM_ParseGraphText)->Unit(benchmark::kMicrosecond);
void BM_MemcpyGraphText(benchmark::State& state) { bench_support::memcpy_text(state, text()); }
BENCHMARK(BM_MemcpyGraphText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
