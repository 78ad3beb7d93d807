/*
 * Runs models through the compiler bridge and turns the answer into an IR the runtime can hold.
 * compile_models queries the version, compiles, deserialises the output and then narrows the six
 * IR levels to the three of RuntimeIr through runtime_ir_from_level. The version plays a part only
 * when the output does not read: it then decides which error the caller gets.
 */
#include "rt-core/loader/compile_models.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/event.h"
#include "compiler/version.h"

namespace rt_core {

namespace {

namespace e = compiler::bridge_error;

// The short names of the IR levels, in the order of VelmoraIr's alternatives.
constexpr std::array<std::string_view, std::variant_size_v<npu_ir::VelmoraIr::variant>> kLevelNames = {
    "dfg", "ldfg", "cdfg", "lir", "rlir", "edf"};

// Joins both parts so that one string comparison covers version and revision: "1.2.0" and "abc"
// give "1.2.0#abc", which differs from "1.2.0#abd".
std::string version_text(std::string_view version, std::string_view revision) {
  return fmt::format("{}#{}", version, revision);
}

}  // namespace

std::string_view ir_level_name(const npu_ir::VelmoraIr& ir) { return kLevelNames.at(ir.index()); }

base::Result<RuntimeIr, std::string> runtime_ir_from_level(npu_ir::VelmoraIr ir) {
  // The level is taken by reference, so it is moved out of `ir` only in the branch that accepts
  // it; the refusing branch can still ask `ir` for its name.
  return std::visit(
      [&]<class Level>(Level& level) -> base::Result<RuntimeIr, std::string> {
        if constexpr (std::is_constructible_v<RuntimeIr, Level&&>) {
          return RuntimeIr(std::move(level));
        } else {
          return base::unexpected(fmt::format("{} must be handled before here", ir_level_name(ir)));
        }
      },
      static_cast<npu_ir::VelmoraIr::variant&>(ir));
}

base::Result<CompiledArtifact, compiler::CompilerBridgeError> compile_models(
    const compiler::CompileConfig& config, std::span<const std::shared_ptr<const std::vector<uint8_t>>> models,
    const compiler::BridgeSettings& settings) {
  const compiler::GetVersionResponse version = VL_TRY(compiler::get_compiler_version(settings));
  std::vector<std::string_view> contents;
  contents.reserve(models.size());
  // The views point into the callers' vectors without copying, so every pointer must be non-null
  // and its bytes must stay unchanged until the compile returns.
  for (const auto& model : models) contents.emplace_back(reinterpret_cast<const char*>(model->data()), model->size());
  const compiler::BridgeCompileResult compiled = VL_TRY(compiler::compiler_bridge_compile(config, contents, settings));
  const auto* output = reinterpret_cast<const uint8_t*>(compiled.output.data());
  base::Result<npu_ir::VelmoraIr, base::Report> ir = npu_ir::VelmoraIr::load({output, compiled.output.size()});
  if (!ir) {
    VL_ERROR("velmora_compiler::api", "failed to deserialize VelmoraIR: {}", ir.error().message());
    std::string required = version_text(compiler::kCompilerVersion, compiler::kCompilerGitRevision);
    std::string found = version_text(version.version, version.git_revision);
    // A compiler of the required build whose output does not read is no mismatch: the
    // reader's error says what is wrong.
    if (found == required) {
      return base::unexpected(e::Refused{fmt::format("failed to deserialize VelmoraIR: {}", ir.error().message())});
    }
    return base::unexpected(e::IncompatibleCompiler{std::move(required), std::move(found)});
  }
  if (compiled.target_ir != compiler::TargetIr::Lir && compiled.target_ir != compiler::TargetIr::Edf) {
    return base::unexpected(
        e::Refused{fmt::format("Not supported target ir: {}", compiler::target_ir_name(compiled.target_ir))});
  }
  // An empty span ends here just as two models do, which is what makes models[0] below valid. The
  // level name has to be read before *ir is moved from.
  if (models.size() != 1) {
    return base::unexpected(
        e::Refused{fmt::format("{} doesn't support multiple models in a single request", ir_level_name(*ir))});
  }
  base::Result<RuntimeIr, std::string> runtime_ir = runtime_ir_from_level(std::move(*ir));
  if (!runtime_ir) return base::unexpected(e::Refused{std::move(runtime_ir).error()});
  return CompiledArtifact{{CompiledModelEntry{models[0]}}, std::move(*runtime_ir)};
}

}  // namespace rt_core
