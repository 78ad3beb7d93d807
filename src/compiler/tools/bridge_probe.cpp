// Runs one compile exchange with a configuration that sets every kind of field, against the
// compiler executable found on PATH, so that a test can read the request it was sent with
// another protobuf codec. Exits 0 when the exchange succeeded, else prints the error.
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <string>

#include "compiler/bridge.h"

int main() {
  compiler::CompileConfig config = compiler::default_compile_config();
  config.set_target_npu("morvanth").set_target_ir(compiler::TargetIr::Lir).set_skip_aten_kernelization(true);
  config.options.integer_option_4 = -5;
  config.options.integer_option_11 = 1 << 20;
  config.options.flag_option_6 = false;
  config.options.text_option_14 = "fourteen";
  config.options.choice_a.member = 2;
  config.options.choice_b = compiler::OneofChoice{3, "third"};
  config.options.text_option_23 = "";
  config.request_text_3 = "text three";
  config.request_text_6 = "text six";
  config.compiler_config = YAML::Load("{b: 1, a: [true, null]}");
  const std::string first("\x00\xFF\xFE model", 9);
  const std::string second(300, 'm');
  const std::string_view models[] = {first, second};
  auto result = compiler::compiler_bridge_compile(config, models);
  if (!result) {
    std::fputs(fmt::format("{}\n", result.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
