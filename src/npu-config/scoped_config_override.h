// TEST ONLY: production code never changes the process-wide configuration.
//
// While a ScopedConfigOverride lives, global_config() and the address arithmetic use the
// given record, unchecked, instead of the process-wide one; it leaves the process-wide
// record and its once-only build untouched. Overrides nest and must end in reverse order;
// no other thread may read the configuration while one begins or ends.
#pragma once

#include <memory>

#include "npu-config/global_config.h"

namespace npu_config::testing {

class ScopedConfigOverride {
 public:
  explicit ScopedConfigOverride(const Config& config);
  ~ScopedConfigOverride();
  ScopedConfigOverride(const ScopedConfigOverride&) = delete;
  ScopedConfigOverride& operator=(const ScopedConfigOverride&) = delete;

 private:
  std::unique_ptr<const LoadedConfig> loaded_;
  const LoadedConfig* previous_;
};

}  // namespace npu_config::testing
