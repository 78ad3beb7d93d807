#include "rt-common/envs.h"

#include <cstdlib>
#include <filesystem>
#include <random>

#include "base/event.h"
#include "base/utf8.h"

namespace rt_common {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return text;
}

const std::vector<DeprecatedEnv>& deprecated_envs() {
  static const std::vector<DeprecatedEnv> envs = {{"NPU_DEVNAME", "VELMORA_DEVICES"}};
  return envs;
}

void warn_deprecated_envs() {
  for (const auto& [name, replacement] : deprecated_envs()) {
    if (!env_text(std::string(name).c_str())) continue;
    if (replacement) {
      VL_WARN("velmora_rt_core::consts::envs", "{} will be deprecated. Use {} instead.", name, *replacement);
    } else {
      VL_WARN("velmora_rt_core::consts::envs", "{} will be deprecated", name);
    }
  }
}

base::Result<std::optional<std::string>, std::string> dot_graph_path(const std::optional<std::string>& name) {
  if (!env_text("ENABLE_DOT_GRAPH")) return std::optional<std::string>();
  if (name) return std::optional<std::string>(*name + ".dot");
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::current_path(error);
  if (error) return base::unexpected(std::string("No current directory"));
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string file;
  for (int i = 0; i < 7; ++i) file.push_back(kAlphabet[pick(generator)]);
  return std::optional<std::string>((directory / (file + ".dot")).string());
}

}  // namespace rt_common
