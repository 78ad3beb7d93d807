// Test support: the emulated platform of this test process. One device tree of three chips,
// built on first use and removed at the end of the run, that every core of the process opens
// on (the device runtime keeps its devices open for the life of the process). Awaits on the
// card time out after 800 ms, so that a program waiting for nothing keeps a command in flight
// for that long.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "hal2/testing/emulated_platform.h"
#include "sprinter/npu/core_table.h"

namespace sprinter::test {

class EmulatedCores : public ::testing::Environment {
 public:
  static hal2::testing::EmulatedTree& tree() {
    std::optional<hal2::testing::EmulatedTree>& tree = instance();
    if (!tree) {
      tree.emplace(3, std::vector<std::string>{"--await-timeout-ms", "800"});
      ::setenv("VELMORA_DEVICE_ROOT", tree->root().c_str(), 1);
      ::setenv("NPU_ARCH", "morvanth", 1);
    }
    return *tree;
  }
  void TearDown() override { instance().reset(); }

 private:
  static std::optional<hal2::testing::EmulatedTree>& instance() {
    static std::optional<hal2::testing::EmulatedTree> tree;
    return tree;
  }
};

inline ::testing::Environment* const kEmulatedCores = ::testing::AddGlobalTestEnvironment(new EmulatedCores);

// The core of `device` on the emulated platform.
inline NpuCore core(const NpuDevice& device) {
  EmulatedCores::tree();
  base::Result<NpuCore, NpuError> opened = core_for_device(device);
  if (!opened) throw std::runtime_error(fmt::format("{}", opened.error()));
  return std::move(*opened);
}

// Single cores no other test opens differently, and the cores of groups whose devices always
// open together (the device runtime opens an NPU once per process, with one mesh).
inline constexpr NpuDevice kSingle{2, 0, 0};
inline constexpr NpuDevice kOtherSingle{2, 3, 3};
inline constexpr NpuDevice kUnifiedFirst{2, 6, 6};
inline constexpr NpuDevice kUnifiedSecond{2, 7, 7};

// Two cores of chip 2 that share their memory.
inline std::pair<NpuCore, NpuCore> unified_cores() {
  EmulatedCores::tree();
  const CoreGroup groups[] = {{{kUnifiedFirst, kUnifiedSecond}, {}}};
  base::Result<std::vector<NpuCore>, NpuError> cores = init_cores(groups);
  if (!cores) throw std::runtime_error(fmt::format("{}", cores.error()));
  return {core(kUnifiedFirst), core(kUnifiedSecond)};
}

// The whole chips 0 and 1, peers of each other; each covers both halves of its chip, so it has
// two device handles.
inline std::pair<NpuCore, NpuCore> peer_cores() {
  const CoreGroup groups[] = {
      {{NpuDevice::whole_chip(0)}, {{NpuDevice::whole_chip(0), {NpuDevice::whole_chip(1)}}}},
      {{NpuDevice::whole_chip(1)}, {{NpuDevice::whole_chip(1), {NpuDevice::whole_chip(0)}}}},
  };
  EmulatedCores::tree();
  base::Result<std::vector<NpuCore>, NpuError> cores = init_cores(groups);
  if (!cores) throw std::runtime_error(fmt::format("{}", cores.error()));
  return {core(NpuDevice::whole_chip(0)), core(NpuDevice::whole_chip(1))};
}

}  // namespace sprinter::test
