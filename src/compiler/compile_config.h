// CompileConfig: the compile configuration from which a compile request is built, with its
// default and its setters.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/reflect.h"
#include "compiler/bridge_proto.h"

namespace compiler {

enum class TargetIr : uint8_t { Dfg, Ldfg, Cdfg, Gir, Lir, Edf };
VL_ENUM(TargetIr, Dfg, Ldfg, Cdfg, Gir, Lir, Edf)

// "dfg", "ldfg", "cdfg", "gir", "lir", "edf".
std::string_view target_ir_name(TargetIr kind);
// Exact match of one of the six names.
std::optional<TargetIr> target_ir_from_str(std::string_view name);

// Variables set in the compiler child's environment, each name once.
using Environment = std::map<std::string, std::string>;

struct CompileConfig {
  CompileOptions options;
  std::optional<bool> request_flag_5;
  std::optional<std::string> request_text_3;  // raw bytes, UTF-8 when sent
  std::optional<std::string> request_text_6;
  std::optional<YAML::Node> compiler_config;
  Environment environment;

  CompileConfig& set_target_ir(TargetIr kind);
  CompileConfig& set_target_npu(std::string npu);
  CompileConfig& set_skip_aten_kernelization(bool skip);
};

// target_ir "edf", flag_option_15 true, request_flag_5 false, everything else absent.
CompileConfig default_compile_config();

}  // namespace compiler
