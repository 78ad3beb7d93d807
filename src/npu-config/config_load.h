// Loading a configuration: a configuration file laid over the default document, or a
// built-in document by its lookup name (Config::load, Config::from_npu_id in config.h).
#pragma once

#include <cstdint>

#include "npu-config/config.h"

namespace npu_config {

// The format version this program reads. Files are accepted with the same major and minor
// version; the patch number is free.
inline constexpr ConfigVersion kCurrentConfigVersion = {1, 0, 0};

// Laid into a configuration file's mapping when it lacks them.
inline constexpr ConfigVersion kAssumedFileVersion = {1, 0, 0};
inline constexpr uint32_t kAssumedFileValidLength = 184;

// Returns when a file of this version can be read; stops otherwise.
void check_config_version(const ConfigVersion& version);

}  // namespace npu_config
