// How the runtime core finds its NPU devices: the device list of the NPU module and the
// device table that runtime creation keeps.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "rt-common/device_id.h"
#include "rt-common/errors.h"
#include "rt-common/runtime_config.h"
#include "rt-common/versions.h"

namespace rt_core {

struct DeviceEntry {
  std::optional<std::string> name;
  rt_common::DeviceId device;
};

// The devices a runtime may use: those its configuration names, in order, each under its
// printed name. A configuration that names none leaves the choice to the driver (no entry).
base::Result<std::vector<DeviceEntry>, rt_common::RuntimeError> npu_enumerate_devices(
    const rt_common::RuntimeConfig& config);

using DeviceTable = std::unordered_map<std::string, rt_common::DeviceId>;

// The table of the enumerated devices by name; empty when the list is, or when its first
// entry has no name.
base::Result<DeviceTable, rt_common::RuntimeError> discover_event_driven_devices(
    const rt_common::RuntimeConfig& config);

// The version of the native device library, when the device layer can tell it.
std::optional<rt_common::VersionInfo> npu_nalborn_version();

}  // namespace rt_core
