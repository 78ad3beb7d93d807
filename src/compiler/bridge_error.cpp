#include "compiler/bridge_error.h"

#include <array>

#include "base/overloaded.h"

namespace compiler {

namespace {

struct CodeRow {
  CompileErrorCode code;
  std::string_view text;
};

constexpr std::array<CodeRow, 18> kCodes = {{
    {CompileErrorCode::OtherError, "Other error"},
    {CompileErrorCode::CompilationError, "Compilation error"},
    {CompileErrorCode::FileIoError, "File I/O error"},
    {CompileErrorCode::ConfigurationMismatch, "Configuration mismatch"},
    {CompileErrorCode::InvalidFormat, "Invalid format"},
    {CompileErrorCode::InvalidModel, "Invalid model"},
    {CompileErrorCode::InvalidNpuId, "Invalid NPU ID"},
    {CompileErrorCode::OutOfDram, "Out of DRAM"},
    {CompileErrorCode::OutOfSram, "Out of SRAM"},
    {CompileErrorCode::OutOfInstructionMemory, "Out of instruction memory"},
    {CompileErrorCode::TfliteToDfgFailed, "TFLite to DFG failed"},
    {CompileErrorCode::BadUserCommand, "Bad user command"},
    {CompileErrorCode::InvalidConfiguration, "Invalid configuration"},
    {CompileErrorCode::EmptyInputFile, "Empty input file"},
    {CompileErrorCode::ModelMergeFailure, "Model merge failure"},
    {CompileErrorCode::OutOfVectorRegisterFile, "Out of Vector Register File"},
    {CompileErrorCode::OutOfTensorRegisterFile, "Out of Tensor Register File"},
    {CompileErrorCode::InvalidGraphMetadata, "Invalid GraphMetadata"},
}};

constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (static_cast<std::size_t>(kCodes[i].code) != i) return false;
  }
  return true;
}
static_assert(rows_in_order());

constexpr std::string_view kResponseText = "Failed to decode the compiler response";

}  // namespace

std::string_view compile_error_code_text(CompileErrorCode code) { return kCodes[static_cast<std::size_t>(code)].text; }

std::optional<CompileErrorCode> compile_error_code_from_wire(uint32_t value) {
  if (value >= kCodes.size()) return std::nullopt;
  return kCodes[value].code;
}

CompilerBridgeError CompilerBridgeError::from_io(base::IoError error) {
  if (error.kind() == base::IoErrorKind::NotFound) return bridge_error::CompilerNotFound{};
  return bridge_error::Io{std::move(error)};
}

fmt::appender format_display(fmt::appender out, const CompilerBridgeError& error) {
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const bridge_error::CompilerNotFound&) const {
      return fmt::format_to(out, "velmora-compiler not found");
    }
    fmt::appender operator()(const bridge_error::CompileFailed& e) const {
      return fmt::format_to(out, "{}", compile_error_code_text(e.code));
    }
    fmt::appender operator()(const bridge_error::NonUtf8Config&) const {
      return fmt::format_to(out, "Every string in the configuration should be UTF-8");
    }
    fmt::appender operator()(const bridge_error::Io& e) const { return fmt::format_to(out, "{}", e.error); }
    fmt::appender operator()(const bridge_error::YamlConfig& e) const {
      return fmt::format_to(out, "Failed to parse a YAML compiler config, {}", e.message);
    }
    fmt::appender operator()(const bridge_error::ResponseDecode&) const {
      return fmt::format_to(out, "{}", kResponseText);
    }
    fmt::appender operator()(const bridge_error::IncompatibleCompiler& e) const {
      return fmt::format_to(out, "Incompatible Compiler: {} required, but {} found.", e.required, e.found);
    }
    fmt::appender operator()(const bridge_error::BadResponse&) const {
      return fmt::format_to(out, "{}", kResponseText);
    }
    fmt::appender operator()(const bridge_error::Refused& e) const { return fmt::format_to(out, "{}", e.message); }
  };
  return base::visit_text(error, Text{out});
}

std::vector<std::string> error_causes(const CompilerBridgeError& error) {
  if (const auto* decode = std::get_if<bridge_error::ResponseDecode>(&error)) return {fmt::format("{}", decode->error)};
  if (const auto* yaml = std::get_if<bridge_error::YamlConfig>(&error)) return {yaml->message};
  return {};
}

}  // namespace compiler
