// RuntimeConfig: the settings of one runtime, with their defaults and the checks made when a
// runtime is created (the compiler's version among them).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "base/result.h"
#include "compiler/bridge.h"
#include "rt-common/device_id.h"
#include "rt-common/errors.h"

namespace rt_common {

namespace cpu_pinning {
// Every thread of the group on one CPU.
struct Pinned {
  uint32_t cpu = 0;
};
VL_TUPLE_RECORD(Pinned, "Pinned", cpu)
// Threads spread over the CPUs [start, end) in turn.
struct RoundRobin {
  uint32_t start = 0;
  uint32_t end = 0;
};
VL_RECORD(RoundRobin, "RoundRobin", start, end)
}  // namespace cpu_pinning

using CpuPinningPolicy = std::variant<cpu_pinning::Pinned, cpu_pinning::RoundRobin>;

inline constexpr uint32_t kMaxCommitBatchSize = 24;

struct RuntimeConfig {
  // Empty: the runtime is named "Runtime-<n>" when it is created.
  std::string name;
  // None leaves the choice of devices to the driver.
  std::optional<std::vector<DeviceId>> devices;
  uint32_t io_thread_num = 2;
  std::optional<CpuPinningPolicy> io_thread_pinning_policy;
  std::optional<CpuPinningPolicy> commit_handler_pinning_policy;
  uint32_t commit_batch_size = kMaxCommitBatchSize;
  // Without it a task runtime must be running on the creating thread.
  bool use_dedicated_thread = false;
  uint32_t request_channel_size = 2048;
  // Passed to the driver unchanged.
  std::optional<uint32_t> driver_pending_limit = 10;
  std::array<uint32_t, 5> driver_settings = {2, 16, 3, 2048, 16};
  // The exchanges with the compiler executable (its time limit among them).
  compiler::BridgeSettings bridge;
};

// The checks, in order, stopping at the first failure: the compiler check (a diagnosis);
// io_thread_pinning_policy (a round-robin range whose length does not divide io_thread_num
// draws a WARN event; an empty range is refused); the commit handler policy (never round-
// robin); commit_batch_size (at most 24); request_channel_size (at least 1); a running task
// runtime unless use_dedicated_thread.
base::Result<void, RuntimeCoreError> validate(const RuntimeConfig& config);

// The compiler check alone: the compiler's version against the toolchain range of this
// runtime's row of required versions.
base::Result<void, RuntimeCoreError> check_compiler(const compiler::BridgeSettings& settings);

// Whether a task of a runtime runs on the calling thread.
bool in_task_runtime();

}  // namespace rt_common
