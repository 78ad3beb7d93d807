// Reading the operators of a graph: an operator group of 2000 operators of several kinds
// (plain tensor moves, concatenations, convolutions, contractions and tactic kernels whose
// kernel records are held in their stored form), read from a parsed document, beside the parse
// of the same text in the same run; and the input query over all of them.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "npu-ir/operators/operator.h"

namespace {

constexpr int kOperators = 2000;

// The axes of a contraction over the sixteen levels, three labelled axes on the chip level.
const std::string& contraction_axes() {
  static const std::string axes = [] {
    std::string text = R"({"dpe_element_type": "Float32", "trf_element_type": "Float32")";
    for (const char* level :
         {"chip", "cluster", "split", "slice_dummy", "pe", "slice", "gat", "outer_acc", "acc", "shift_reuse_acc",
          "feed_reuse", "feed_reuse_acc", "mac_rows", "dpe_reg_tile", "dpe_elementwise", "lat"}) {
      const bool chip = std::string_view(level) == "chip";
      text += fmt::format(R"(, "{}": {{"axes": [{}]}})", level,
                          chip ? R"({"tag": {"Label": {"inner": {"inner": "n"}}}, "size": 2, "is_input_tile": true,
                                   "is_filter_tile": false, "is_contraction": false, "is_output_tile": true},
                                  {"tag": "None", "size": 3, "is_input_tile": false, "is_filter_tile": true,
                                   "is_contraction": true, "is_output_tile": false})"
                               : "");
    }
    return text + "}";
  }();
  return axes;
}

// A float tensor over n (2) and c (8), as a kernel's reads and writes name it.
constexpr std::string_view kDescriptor =
    R"({"shape": {"inner": [{"tag": {"Label": {"inner": {"inner": "n"}}}, "size": 2},
                            {"tag": {"Label": {"inner": {"inner": "c"}}}, "size": 8}]},
        "element_type": "Float32"})";

// A register-file segment with every field the record requires.
constexpr std::string_view kSegment =
    R"({"common_segment_info": [], "trf_only_info": [], "vrf_only_info": [], "replace_trf": false})";

std::string payload(int i) {
  switch (i % 5) {
    case 0: return fmt::format(R"({{"Noop": {{"input": {}, "output": {}}}}})", i, i + 1);
    case 1:
      return fmt::format(R"({{"Concatenation": {{"inputs": [{}, {}, {}], "output": {}, "axis": 1}}}})", i, i + 1, i + 2,
                         i + 3);
    case 2:
      return fmt::format(R"({{"Conv2d": {{"input": {}, "filter": 1, "bias": 2, "output": {},
          "padding": {{"top": 1, "left": 1, "bottom": 1, "right": 1}}, "stride": {{"height": 1, "width": 1}},
          "dilation": {{"height": 1, "width": 1}}, "clipping": {{"min": -1.5, "max": 6}}, "groups": 1}}}})",
                         i, i + 1);
    case 3:
      return fmt::format(R"({{"LowLevelTuContraction": {{"input": {}, "filter": 1, "vrfs": [2, 3], "output": {},
          "inner": {},
          "tail_padding": [0, 4], "reduce_mode": "Add", "slidings": [], "vector_ops": null,
          "acc_major_mode": "RowMajor", "input_zero_point": "None", "filter_zero_point": {{"Tensor": 9}},
          "segment_info": {{"separate_vector_ops": false, "segments": [{}, {}]}}}}}})",
                         i, i + 1, contraction_axes(), kSegment, kSegment);
    default:
      return fmt::format(R"({{"TacticKernel": {{"inputs": [{}, 1], "output": {}, "inner": {{"inner": {{"reads": [
          {{"input": {}, "subtraction": "None", "paddings": [], "slides": [], "strides": [], "tiles": []}}],
          "ein_ops": null, "vector_ops": null, "write": {{"input": {}, "output": {}}}}},
          "kind": "Elementwise", "sparsity": "None"}}}}}})",
                         i, i + 1, kDescriptor, kDescriptor, kDescriptor);
  }
}

std::string operator_group_text() {
  std::string text = R"({"operators": {)";
  for (int i = 0; i < kOperators; ++i) {
    text += fmt::format(R"({}"{}": {{"name": "model/layer{}/op", "option": {}}})", i == 0 ? "" : ",", i, i, payload(i));
  }
  return text + fmt::format(R"(}}, "next_operator_index": {}}})", kOperators);
}

const std::string& text() {
  static const std::string group = operator_group_text();
  return group;
}

void BM_ReadOperatorGroup(benchmark::State& state) {
  const base::json::Document document = base::json::parse(text()).value();
  for (auto _ : state) {
    auto group = base::json::read<npu_ir::OperatorGroup>(document.root());
    if (!group) state.SkipWithError("the operator group did not read");
    benchmark::DoNotOptimize(group);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ReadOperatorGroup)->Unit(benchmark::kMicrosecond);

// Baseline: the parse of the same text into the value tree.
void BM_ParseOperatorGroupText(benchmark::State& state) {
  for (auto _ : state) {
    auto document = base::json::parse(text());
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ParseOperatorGroupText)->Unit(benchmark::kMicrosecond);

void BM_InputsOfEveryOperator(benchmark::State& state) {
  const base::json::Document document = base::json::parse(text()).value();
  const npu_ir::OperatorGroup group = base::json::read<npu_ir::OperatorGroup>(document.root()).value();
  for (auto _ : state) {
    std::size_t count = 0;
    for (const auto& [index, op] : group.operators) count += op.option.inputs().value().size();
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kOperators);
}
BENCHMARK(BM_InputsOfEveryOperator)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
