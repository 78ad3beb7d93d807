/*
 * Builds the process-wide configuration once, from the environment or the default document, and
 * publishes it for the lock-free path in current_config. Loading, logging and validation all run
 * inside the cell's initializer, so the pointer is set only after they succeed.
 */
#include "npu-config/global_config.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/debug.h"
#include "base/event.h"
#include "base/once_cell.h"
#include "base/panic.h"
#include "base/utf8.h"
#include "npu-config/builtin_documents.h"

namespace npu_config {

namespace {

constinit base::OnceCell<LoadedConfig> g_global_config;

// A variable that is unset or not valid Unicode counts as absent; an empty one as set.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Config load_global_config() {
  std::optional<std::string> text = environment_text("NPU_GLOBAL_CONFIG_PATH");
  // An empty first variable counts as set and therefore hides this one.
  if (!text) text = environment_text("ZIV_CONFIG_PATH");
  Config config;
  if (text) {
    auto loaded = Config::load(*text);
    if (!loaded) {
      base::Report report = std::move(loaded).error();
      report.context(fmt::format("'{}' is specified, but failed to load config", *text));
      base::panic_unwrap_err(report.long_form());
    }
    config = *loaded;
  } else {
    config = *Config::from_npu_id(kDefaultNpuId);
  }
  VL_DEBUG("npu_config::config", "num_slices: {}", config.num_slices);
  VL_DEBUG("npu_config::config", "global config:\n{:#?}", config);
  config.validate();
  return config;
}

}  // namespace

namespace detail {

const LoadedConfig& build_global_config() {
  const LoadedConfig& loaded = g_global_config.get_or_init([] { return LoadedConfig(load_global_config()); });
  const LoadedConfig* none = nullptr;
  // Stored only while the pointer is still null, so one already in place stays. The release half
  // pairs with the acquire load in current_config, making the finished record visible to other
  // threads.
  g_current_config.compare_exchange_strong(none, &loaded, std::memory_order_acq_rel);
  return loaded;
}

}  // namespace detail

}  // namespace npu_config
