// Helpers shared by the configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/testing/panic_message.h"
#include "base/testing/temp_dir.h"
#include "npu-config/config.h"

namespace npu_config::test {

using base::testing::panic_message;

inline const Config& builtin(std::string_view npu_id) {
  const Config* config = Config::from_npu_id(npu_id);
  if (config == nullptr) throw std::runtime_error("no built-in document " + std::string(npu_id));
  return *config;
}

using TempDir = base::testing::TempDir;

}  // namespace npu_config::test
