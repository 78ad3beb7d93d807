#include "npu-config/scoped_config_override.h"

namespace npu_config::testing {

ScopedConfigOverride::ScopedConfigOverride(const Config& config)
    : loaded_(std::make_unique<const LoadedConfig>(config)),
      previous_(detail::g_current_config.exchange(loaded_.get(), std::memory_order_acq_rel)) {}

ScopedConfigOverride::~ScopedConfigOverride() { detail::g_current_config.store(previous_, std::memory_order_release); }

}  // namespace npu_config::testing
