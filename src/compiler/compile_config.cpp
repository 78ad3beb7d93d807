/*
 * Converts between IR enumerators and their lowercase names, and fills a compile configuration
 * through setters that return the same object, so calls can be chained.
 */
#include "compiler/compile_config.h"

#include <array>

namespace compiler {

namespace {
// Indexed by the enumerator's value, and a found index is cast back to one, so the order must
// match TargetIr: Gir is 3 and gives "gir", and "gir" gives 3 again.
constexpr std::array<std::string_view, 6> kTargetIrNames = {"dfg", "ldfg", "cdfg", "gir", "lir", "edf"};
}  // namespace

std::string_view target_ir_name(TargetIr kind) { return kTargetIrNames[static_cast<std::size_t>(kind)]; }

std::optional<TargetIr> target_ir_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kTargetIrNames.size(); ++i) {
    if (kTargetIrNames[i] == name) return static_cast<TargetIr>(i);
  }
  return std::nullopt;
}

CompileConfig& CompileConfig::set_target_ir(TargetIr kind) {
  options.target_ir = std::string(target_ir_name(kind));
  return *this;
}

CompileConfig& CompileConfig::set_target_npu(std::string npu) {
  options.target_npu = std::move(npu);
  return *this;
}

CompileConfig& CompileConfig::set_skip_aten_kernelization(bool skip) {
  environment["SKIP_ATEN_KERNELIZATION"] = skip ? "true" : "false";
  return *this;
}

CompileConfig default_compile_config() {
  CompileConfig config;
  config.options.target_ir = "edf";
  config.options.flag_option_15 = true;
  config.request_flag_5 = false;
  return config;
}

}  // namespace compiler
