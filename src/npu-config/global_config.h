// The process-wide hardware configuration. Every user asks global_config() when it needs a
// hardware parameter; nobody receives the configuration as an argument.
//
// The first call builds the record: from the file or built-in document named by
// NPU_GLOBAL_CONFIG_PATH, else by ZIV_CONFIG_PATH, else from the default document
// "morvanth-s.yaml"; then it is logged and checked. Concurrent first callers wait for that
// build. A build that fails stops (base::Panic) and leaves the configuration poisoned: every
// later call stops too. After the build a call costs one atomic load.
#pragma once

#include <atomic>

#include "npu-config/address_radices.h"
#include "npu-config/config.h"

namespace npu_config {

// A configuration record with the radices of its address arithmetic.
struct LoadedConfig {
  explicit LoadedConfig(const Config& record) : config(record), radices(AddressRadices::of(record)) {}

  Config config;
  AddressRadices radices;
};

namespace detail {

// The configuration in force; null until the process-wide record is built.
inline constinit std::atomic<const LoadedConfig*> g_current_config{nullptr};

// Builds the process-wide record on first use, or stops as its build did.
const LoadedConfig& build_global_config();

inline const LoadedConfig& current_config() {
  if (const LoadedConfig* loaded = g_current_config.load(std::memory_order_acquire)) [[likely]] {
    return *loaded;
  }
  return build_global_config();
}

}  // namespace detail

inline const Config& global_config() { return detail::current_config().config; }

}  // namespace npu_config
