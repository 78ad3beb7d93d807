// The NPU devices this process may use: the comma-separated names of VELMORA_DEVICES, then
// of NPU_DEVNAME, or "npu0pe0-1" when neither names any; computed once per process.
//
// A name is "npu", the chip in one or two digits, "pe", the first core in one or two digits,
// optionally "-" and the last core in one or two digits, and nothing else («npu00pe01» is
// chip 0, core 1); the chip is at most 98, the cores at most 7, the first not above the last.
// This grammar is the environment's own: the device runtime's names are stricter.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sprinter/device/device.h"
#include "sprinter/errors/npu_error.h"

namespace sprinter {

std::optional<NpuDevice> parse_env_device_name(std::string_view name);

// The devices in name order, duplicates kept; InvalidDeviceEnv with the first name that does
// not parse (names are not trimmed; an empty value is one empty name). Computes; no cache.
base::Result<std::vector<NpuDevice>, NpuError> devices_from_env();

// The outcome of the first devices_from_env of the process, error included; later changes
// of the environment are not seen.
const base::Result<std::vector<NpuDevice>, NpuError>& env_devices();

// The first device of env_devices(); a Panic "Failed to enumerate NPU devices: {:?}" when the
// list failed.
NpuDevice first_npu_device();

}  // namespace sprinter
