// Compiling a model through the compiler executable: the version query, the compile exchange,
// and the compiled IR read back in the form the runtime takes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "compiler/bridge.h"
#include "compiler/bridge_error.h"
#include "compiler/compile_config.h"
#include "npu-ir/loader/velmora_ir.h"

namespace rt_core {

// A compiled IR at one of the levels the runtime takes.
using RuntimeIr = std::variant<npu_ir::ir_level::Dfg, npu_ir::ir_level::Lir, npu_ir::ir_level::Edf>;

// "dfg", "ldfg", "cdfg", "lir", "rlir", "edf".
std::string_view ir_level_name(const npu_ir::VelmoraIr& ir);

// The IR of the same level for Dfg, Lir and Edf; the others are refused with their short name
// and " must be handled before here" (a compiler may answer with them, so this is no Panic).
base::Result<RuntimeIr, std::string> runtime_ir_from_level(npu_ir::VelmoraIr ir);

struct CompiledModelEntry {
  std::shared_ptr<const std::vector<uint8_t>> content;
};

struct CompiledArtifact {
  std::vector<CompiledModelEntry> models;
  RuntimeIr ir;
};

// Asks the compiler for its version (not checked against a range), compiles `models` with
// `config` and reads the output as an IR. An unreadable output is logged (ERROR "failed to
// deserialize VelmoraIR: ...") and reported as IncompatibleCompiler with the answering
// compiler's version when that is not the required build, else refused with the reader's
// error ("failed to deserialize VelmoraIR: ..."); a target other than "lir" or "edf", a model
// count other than one and an IR level the runtime does not take are refused (Refused) after
// the compile has run.
base::Result<CompiledArtifact, compiler::CompilerBridgeError> compile_models(
    const compiler::CompileConfig& config, std::span<const std::shared_ptr<const std::vector<uint8_t>>> models,
    const compiler::BridgeSettings& settings = {});

}  // namespace rt_core
