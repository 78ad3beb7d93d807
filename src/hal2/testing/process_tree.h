// Test support: the one emulated device tree of a test process, built on first use, made the
// device root (of chips of the Morvanth architecture) and removed when the run ends. The device
// runtime keeps its devices open for the life of the process, so every test of the process
// shares the tree: the first call's chips and settings hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "hal2/testing/emulated_platform.h"

namespace hal2::testing {

class ProcessTree : public ::testing::Environment {
 public:
  static EmulatedTree& open(int chips, const std::vector<std::string>& settings = {}) {
    std::optional<EmulatedTree>& tree = instance();
    if (!tree) {
      tree.emplace(chips, settings);
      ::setenv("VELMORA_DEVICE_ROOT", tree->root().c_str(), 1);
      ::setenv("NPU_ARCH", "morvanth", 1);
    }
    return *tree;
  }
  void TearDown() override { instance().reset(); }

 private:
  static std::optional<EmulatedTree>& instance() {
    static std::optional<EmulatedTree> tree;
    return tree;
  }
};

inline ::testing::Environment* const kProcessTree = ::testing::AddGlobalTestEnvironment(new ProcessTree);

}  // namespace hal2::testing
