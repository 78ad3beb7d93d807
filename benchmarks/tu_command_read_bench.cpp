// Reading a document of 10,000 tensor-unit execution commands, each with a vector-engine pass
// of an exponential and a lane split, and asking every command for its output tensors and
// every pass for its output shape, beside the parse of the same text and a memcpy of its bytes
// in the same run; the reading of the records and each query also run apart. The whole reading
// also times the parse inside it ("times_parse": the whole over that parse).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/ve_pass/pass_shapes.h"
#include "text_baselines.h"

namespace {

constexpr int kCommands = 10000;

constexpr std::string_view kEmptyShape =
    R"({"shape": [["InSlice", []]], "packing": {"map": []}, "tail_alignment": 8,
        "calculation_buffer_config": "NoConfig"})";

std::string axis(std::string_view label, uint64_t size, uint64_t stride, std::string_view aliases = "") {
  return fmt::format(R"({{"Axis": {{"kind": "Orig", "axis": {{"tag": {{"LabelStride": {{"label": {{"inner": "{}"}},
      "stride": {}}}}}, "offset": 0, "size": {}}}, "aliases": [{}]}}}})",
                     label, stride, size, aliases);
}

// 64 partitions, four rows "h" of 64 elements "w" whose inner 32 are the lanes.
std::string lanes(int i) {
  constexpr std::string_view kWay = R"({"Outer": {"inner": "ve_way"}}, {"Inner": {"inner": "ve_way"}})";
  return fmt::format(R"({{"shape": [["Partitioning", [{}]], ["InSlice", [{}, {}, {}]]], "packing": {{"map": []}},
      "tail_alignment": 8, "calculation_buffer_config": "NoConfig"}})",
                     axis("p", 64, 1), axis("h", 2 + i % 4, 1), axis("w", 2, 32), axis("w", 32, 1, kWay));
}

std::string command(int i) {
  const std::string node =
      R"({"alu_id": 6, "pass_op": {"Unary": {"op": "Exp"}}, "branches": []},
         {"alu_id": 7, "pass_op": {"Split": {"mode": "Bypass"}}, "branches": []})";
  const std::string pass = fmt::format(R"({{"input_shape": {}, "input_element_type": "Float32", "rhs_shapes": [],
      "branch_log_shape": null, "cache_shape": null, "cache_element_type": null, "cache_size_in_8way": null,
      "original_shape": null, "output_shape": null, "output_element_type": null, "nodes": [{}],
      "gen_branch": "WithNone", "aug_branch": "WithNone", "write_log": false, "is_split_concat_noop": false,
      "num_branch_ids": 1, "is_valid_count_simulated_by_branch": false, "cache_write_back_option": "WriteBack"}})",
                                       lanes(i), node);
  const std::string buffer = R"({"partitioning_shape": {"inner": []},
      "in_slice_shape": {"inner": [{"tag": "None", "size": 3}]}, "tail_shape": {"inner": []},
      "tail_shape_alignment": 8})";
  const std::string fetch = fmt::format(R"({{"sequencer": {{"source_shape": {}, "element_type": "RawInt8",
      "projection": {{"axes": [], "base": 0}}, "target_tail_shape_alignment": 8}}, "buffer": null,
      "fetch_mode": "TensorLoop", "fetch_size_mode": {{"CustomFetchSize": {{"fetch_size": 16}}}}}})",
                                        buffer);
  const std::string network = fmt::format(R"({{"input_shape": {0}, "packed_input_shape": {{"shape": {0}}},
      "element_type": "RawInt8", "num_channels": 1, "broadcast_kind": "Direct", "packet_volume": 8,
      "flit_aligned_packet_volume": 0, "broadcasted_shape": {0}, "output_shape": {0}, "auto_merge": false}})",
                                          kEmptyShape);
  return fmt::format(R"({{"fetch_unit": {{"fetch_sequencer": {{"Base": {}}}, "fetch_network": {}}},
      "operation_unit": null, "global_adder_tree": null, "pass_op": {}, "cast_compaction": null,
      "transpose_engine": null, "commit_to": "None", "output_shape": {}, "context": "Sub", "num_exec": {},
      "loop_axes": [], "fill_output_zero": false}})",
                     fetch, network, pass, lanes(i), 1 + i % 3);
}

const std::string& text() {
  static const std::string document = [] {
    std::string commands;
    for (int i = 0; i < kCommands; ++i) commands += (i == 0 ? "" : ",") + command(i);
    return "[" + commands + "]";
  }();
  return document;
}

npu_config::Config widths() {
  npu_config::Config config = npu_config::global_config();
  config.ve_max_access_width = 32;
  config.fetch_network_width = 32;
  config.sram_access_width = 32;
  return config;
}

void BM_ReadTuExecDocument(benchmark::State& state) {
  const npu_config::testing::ScopedConfigOverride configured(widths());
  // The text is made before the timing: made in the first timed iteration it would count there.
  const std::string& document_text = text();
  // The parse and the release of its tree are timed inside each reading too: the figure per
  // parse is then taken in one state of memory. The parse row runs in another (a run of about
  // 0.5 s takes one cold iteration here but several there, and the allocator's free memory
  // and thresholds differ from row to row), which moves it by up to half.
  using Clock = std::chrono::steady_clock;
  Clock::duration parse{};
  Clock::duration whole{};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    std::optional<base::json::Document> document = base::json::parse(document_text).value();
    const Clock::time_point parsed = Clock::now();
    {
      auto commands = base::json::read<std::vector<npu_ir::CommandTuExec>>(document->root());
      if (!commands) {
        state.SkipWithError(base::json::to_string(commands.error()).c_str());
        return;
      }
      uint64_t outputs = 0;
      for (const npu_ir::CommandTuExec& exec : *commands) {
        const auto tensors = exec.output_tensors();
        const auto shape = npu_ir::output_shape(*exec.pass_op);
        if (!tensors || !shape) {
          state.SkipWithError("a command without outputs");
          return;
        }
        outputs += tensors->tensors().size() + shape->axes_of_class(npu_ir_common::AxisClass::InSlice).size();
      }
      benchmark::DoNotOptimize(outputs);
    }
    const Clock::time_point read = Clock::now();
    document.reset();
    const Clock::time_point end = Clock::now();
    parse += (parsed - start) + (end - read);
    whole += end - start;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
  state.counters["times_parse"] = std::chrono::duration<double>(whole) / std::chrono::duration<double>(parse);
}
BENCHMARK(BM_ReadTuExecDocument)->Unit(benchmark::kMillisecond);

// The parts of the whole: the records read from a parsed document, then each query over
// records read once.
const std::vector<npu_ir::CommandTuExec>& commands() {
  static const std::vector<npu_ir::CommandTuExec> read = [] {
    const npu_config::testing::ScopedConfigOverride configured(widths());
    const base::json::Document document = base::json::parse(text()).value();
    return base::json::read<std::vector<npu_ir::CommandTuExec>>(document.root()).value();
  }();
  return read;
}

void BM_ReadTuExecRecords(benchmark::State& state) {
  const base::json::Document document = base::json::parse(text()).value();
  for (auto _ : state) {
    auto read = base::json::read<std::vector<npu_ir::CommandTuExec>>(document.root());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ReadTuExecRecords)->Unit(benchmark::kMillisecond);

template <class Query>
void each_command(benchmark::State& state, Query query) {
  const npu_config::testing::ScopedConfigOverride configured(widths());
  const std::vector<npu_ir::CommandTuExec>& read = commands();
  for (auto _ : state) {
    uint64_t outputs = 0;
    for (const npu_ir::CommandTuExec& exec : read) outputs += query(exec);
    benchmark::DoNotOptimize(outputs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
void BM_CommandOutputTensors(benchmark::State& state) {
  each_command(state, [](const npu_ir::CommandTuExec& exec) { return exec.output_tensors()->tensors().size(); });
}
BENCHMARK(BM_CommandOutputTensors)->Unit(benchmark::kMillisecond);
void BM_PassOutputShapes(benchmark::State& state) {
  each_command(state, [](const npu_ir::CommandTuExec& exec) {
    return npu_ir::output_shape(*exec.pass_op)->axes_of_class(npu_ir_common::AxisClass::InSlice).size();
  });
}
BENCHMARK(BM_PassOutputShapes)->Unit(benchmark::kMillisecond);

// Baselines: the parse of the same text into the value tree, and a memcpy of its bytes.
void BM_ParseTuExecText(benchmark::State& state) { bench_support::parse_text(state, text()); }
BENCHMARK(BM_ParseTuExecText)->Unit(benchmark::kMillisecond);
void BM_MemcpyTuExecText(benchmark::State& state) { bench_support::memcpy_text(state, text()); }
BENCHMARK(BM_MemcpyTuExecText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
