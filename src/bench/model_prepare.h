// Making a model runnable for a benchmark. The latency road compiles it with one fixed request
// into an EDF graph and builds one set of random inputs for it; the throughput road creates a
// runtime and the runner configuration under which the model is registered, which decides the
// compile settings the runtime applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/report.h"
#include "base/result.h"
#include "rt-common/runtime_config.h"
#include "rt-core/runtime.h"

namespace compiler {
struct CompileConfig;
}  // namespace compiler

namespace npu_ir {
struct EdfGraph;
}  // namespace npu_ir

namespace sprinter {
class Buffer;
}  // namespace sprinter

namespace bench {

struct BenchConfig;

// The latency road's request: the default options with target IR "edf" and target NPU
// "morvanth", no compiler configuration, SKIP_ATEN_KERNELIZATION "false" for the compiler.
compiler::CompileConfig latency_compile_config();

// The model file compiled with that request; a result that is no EDF graph is "invalid model".
base::Result<npu_ir::EdfGraph, base::Report> compile_model(const std::string& path);

// One host buffer of random values per graph input, in input order, each reported with its
// MD5 digest in the input generator's debug event; an input without a placeholder or of an
// element type without a host buffer form is "unsupported ir type".
base::Result<std::vector<sprinter::Buffer>, base::Report> prepare_sprinter_inputs(const npu_ir::EdfGraph& graph);

// The registration settings the throughput road gives a model path: a file named "*.enf" is
// compiled already, so the compiler configuration and batch size are left out (with a WARN);
// another extension takes the compiler configuration and, for a batch size, compile options of
// that batch size; a path without extension takes neither.
rt_core::SessionSettings runner_settings_for(const std::string& path, std::optional<YAML::Node> compiler_config,
                                             std::optional<uint64_t> batch_size);

// A new runtime of `runtime_config` with the configuration's I/O threads, and the runner
// configuration bound to it: the settings above, the ENABLE_DOT_GRAPH path, the configured
// input queue size and worker count.
base::Result<std::pair<rt_core::Runtime, rt_core::RunnerConfig>, base::Report> prepare_runtime(
    const BenchConfig& config, rt_common::RuntimeConfig runtime_config);

}  // namespace bench
