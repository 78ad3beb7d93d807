/*
 * Formats a configuration version as its three numbers joined by dots.
 */
#include "npu-config/config.h"

#include <fmt/format.h>

namespace npu_config {

std::string version_text(const ConfigVersion& version) {
  return fmt::format("{}.{}.{}", version[0], version[1], version[2]);
}

}  // namespace npu_config
