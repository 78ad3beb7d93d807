// The process-wide table of open cores: each core range is opened once and shared while
// anybody holds its core. The table keeps weak references only: a core whose last holder
// lets go closes, and the next request for its range opens a new one.
#pragma once

#include <span>
#include <vector>

#include "base/result.h"
#include "sprinter/device/device.h"
#include "sprinter/errors/npu_error.h"
#include "sprinter/npu/core.h"

namespace sprinter {

// The live core of exactly this range, or a new one opened alone without peers;
// CoresInUse when a live core of another range holds any of its cores. Computes the
// environment's device list first.
base::Result<NpuCore, NpuError> core_for_device(const NpuDevice& device);

// Devices opened together: their NPUs share one mesh with the peers of each device.
struct CoreGroup {
  std::vector<NpuDevice> devices;
  PeerMap peers;
};

// Opens every group's cores and sets their neighbours: the other cores of the group
// memory-unified, then the device's peers (which must be devices of the groups) peered. Under
// the table's lock for the whole call. CoresInUse when a live core holds a core of a device;
// a device named twice stops with "`Core::neighbors` altered during initialization".
base::Result<std::vector<NpuCore>, NpuError> init_cores(std::span<const CoreGroup> groups);

}  // namespace sprinter
