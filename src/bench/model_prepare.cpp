#include "bench/model_prepare.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "base/error_report.h"
#include "base/event.h"
#include "base/panic.h"
#include "bench/bench_config.h"
#include "bench/bench_workload.h"
#include "compiler/compile_config.h"
#include "npu-ir/graph/edf_graph.h"
#include "npu-ir/loader/velmora_ir.h"
#include "npu-test-ir/input_buffer_spec.h"
#include "npu-test-ir/input_buffers.h"
#include "npu-test-ir/random_buffer.h"
#include "rt-core/loader/compile_models.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/buffer/tensor_pool.h"

namespace bench {

namespace {

constexpr const char* kBenchTarget = "velmora_bench::model_bench";
constexpr const char* kUnsupportedIrType = "unsupported ir type";

uint32_t saturated_u32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

// The text after the last "." of the final component, as the path library finds it: none for
// a name without ".", one that starts with its only ".", and ".."; "" for a name ending in ".".
std::optional<std::string> model_extension(const std::string& path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  if (extension.empty()) return std::nullopt;
  return extension.substr(1);
}

// Random values for the graph input at `position`: by the input generator where the shape has
// the multi-part form it fills, else one value per element of the shape (row-major shapes,
// strided ones among them).
base::Result<npu_ir_common::IrBuffer, base::Report> random_input(const npu_ir::VelmoraIr& ir, uint64_t position,
                                                                 npu_alu::TestRng& rng) {
  const npu_ir_common::TensorLike tensor = VL_TRY(ir.input_tensor(position));
  if (tensor.shape.to_any_multi_shape()) {
    return npu_test_ir::generate_input_buffer(ir, position, npu_test_ir::input_spec::Random{}, rng);
  }
  return npu_test_ir::random_buffer(tensor.element_type, VL_TRY(tensor.shape.volume()), rng);
}

}  // namespace

compiler::CompileConfig latency_compile_config() {
  compiler::CompileConfig config = compiler::default_compile_config();
  config.set_target_npu("morvanth").set_target_ir(compiler::TargetIr::Edf).set_skip_aten_kernelization(false);
  return config;
}

base::Result<npu_ir::EdfGraph, base::Report> compile_model(const std::string& path) {
  base::Result<rt_core::ModelRecord, rt_common::RuntimeCoreError> record = rt_core::read_model_file(path);
  if (!record) return base::unexpected(base::Report(fmt::format("{}", record.error())));
  base::Result<rt_core::CompiledArtifact, compiler::CompilerBridgeError> artifact =
      rt_core::compile_models(latency_compile_config(), std::span(&record->bytes, 1));
  if (!artifact) return base::unexpected(base::to_report(artifact.error()));
  if (auto* edf = std::get_if<npu_ir::ir_level::Edf>(&artifact->ir)) return std::move(edf->graph);
  return base::unexpected(base::Report(BenchError{BenchErrorKind::InvalidModel}.display_text()));
}

base::Result<std::vector<sprinter::Buffer>, base::Report> prepare_sprinter_inputs(const npu_ir::EdfGraph& graph) {
  std::vector<sprinter::BufferElementType> types;
  types.reserve(graph.inputs.size());
  for (const npu_ir_common::TensorIndex index : graph.inputs) {
    base::Result<const npu_ir_common::TensorLike*, base::Report> tensor = graph.placeholders.get(index);
    const std::optional<sprinter::BufferElementType> type =
        tensor ? sprinter::buffer_element_type((*tensor)->element_type.kind()) : std::nullopt;
    if (!type) return base::unexpected(base::Report(kUnsupportedIrType));
    types.push_back(*type);
  }
  const npu_ir::VelmoraIr ir(npu_ir::ir_level::Edf{graph});
  npu_alu::TestRng rng = npu_alu::TestRng::thread_local_source();
  std::vector<sprinter::Buffer> buffers;
  buffers.reserve(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    npu_ir_common::IrBuffer generated = VL_TRY(random_input(ir, i, rng));
    npu_test_ir::report_generated_buffer(i, generated);
    base::Result<sprinter::Buffer, uint64_t> buffer = sprinter::Buffer::from_ir_buffer(std::move(generated), types[i]);
    if (!buffer) {
      return base::unexpected(
          base::Report(fmt::format("input {}: {} bytes are no whole number of elements", i, buffer.error())));
    }
    buffers.push_back(std::move(*buffer));
  }
  return buffers;
}

rt_core::SessionSettings runner_settings_for(const std::string& path, std::optional<YAML::Node> compiler_config,
                                             std::optional<uint64_t> batch_size) {
  rt_core::SessionSettings settings;
  const std::optional<std::string> extension = model_extension(path);
  if (!extension) return settings;
  if (*extension == "enf") {
    VL_WARN(kBenchTarget,
            "The model is already compiled as ENF format. Both batch size and compiler config won't be effective, but "
            "the batch size will be used to calculate to QPS if given");
    return settings;
  }
  settings.compiler_config = std::move(compiler_config);
  if (batch_size) {
    compiler::CompileOptions options = compiler::default_compile_config().options;
    options.integer_option_4 =
        static_cast<int64_t>(std::min<uint64_t>(*batch_size, std::numeric_limits<int64_t>::max()));
    options.flag_option_5 = false;
    settings.compiler_options = std::move(options);
  }
  return settings;
}

base::Result<std::pair<rt_core::Runtime, rt_core::RunnerConfig>, base::Report> prepare_runtime(
    const BenchConfig& config, rt_common::RuntimeConfig runtime_config) {
  runtime_config.io_thread_num = saturated_u32(config.io_thread_num);
  base::Result<rt_core::Runtime, rt_common::RuntimeCoreError> runtime =
      rt_core::Runtime::create(std::move(runtime_config));
  if (!runtime) return base::unexpected(base::Report(fmt::format("{}", runtime.error())));
  rt_core::RunnerConfig runner;
  base::Result<rt_core::RunnerConfig, std::string> with_dot = std::move(runner).with_dot_graph(config.model_path);
  if (!with_dot) base::panic(with_dot.error());
  runner = std::move(*with_dot);
  rt_core::SessionSettings chosen = runner_settings_for(
      config.model_path, config.compiler_config ? std::optional(YAML::Clone(*config.compiler_config)) : std::nullopt,
      config.batch_size);
  runner.settings.compiler_config = std::move(chosen.compiler_config);
  runner.settings.compiler_options = std::move(chosen.compiler_options);
  runner.settings.input_queue_size = saturated_u32(config.input_queue_size);
  runner.settings.worker_num = saturated_u32(config.worker_num);
  runner.runtime = *runtime;
  return std::pair(std::move(*runtime), std::move(runner));
}

}  // namespace bench
