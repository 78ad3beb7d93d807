// NpuError: the failures of NPU device selection, core creation and NPU memory. It wraps the
// errors of the device runtime and the hardware access layer, shared, so that it stays a
// cheap value to clone.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "device-id/device_id.h"
#include "device-runtime/device_error.h"
#include "hal2/hal_error.h"
#include "sprinter/device/device.h"
#include "sprinter/errors/out_of_memory.h"

namespace sprinter {

namespace npu_error {

struct NotNpuDevice {
  std::optional<sprinter::Device> device;
};
VL_TUPLE_RECORD(NotNpuDevice, "NotNpuDevice", device)

struct CoresInUse {
  NpuDevice device;
};
VL_TUPLE_RECORD(CoresInUse, "CoresInUse", device)

struct UnsupportedCoreRange {
  uint8_t device_idx = 0;
  CoreRange core_range;
};
VL_RECORD(UnsupportedCoreRange, "UnsupportedCoreRange", device_idx, core_range)

struct InvalidDeviceEnv {
  std::string name;
};
VL_TUPLE_RECORD(InvalidDeviceEnv, "InvalidDeviceEnv", name)

struct FailedToCompile {
  base::Report report;
};
VL_TUPLE_RECORD(FailedToCompile, "FailedToCompile", report)

struct OverlappingPeers {
  NpuDevice first;
  NpuDevice second;
};
VL_TUPLE_RECORD(OverlappingPeers, "OverlappingPeers", first, second)

struct RunWithoutMemoryUnification {
  NpuDevice prep;
  NpuDevice run;
};
VL_RECORD(RunWithoutMemoryUnification, "RunWithoutMemoryUnification", prep, run)

struct OutOfMemory {
  OutOfMemoryError error;
};
VL_TUPLE_RECORD(OutOfMemory, "OutOfMemory", error)

// A failure of the hardware access layer.
struct Device {
  std::shared_ptr<const hal2::HalError> error;
};
VL_TUPLE_RECORD(Device, "Device", error)

// A failure of the device runtime: opening, executing, device memory.
struct DeviceRuntime {
  std::shared_ptr<const device_runtime::DeviceError> error;
};
VL_TUPLE_RECORD(DeviceRuntime, "DeviceRuntime", error)

struct DeviceId {
  device_id::DeviceIdError error = device_id::DeviceIdError::InvalidDeviceId;
};
VL_TUPLE_RECORD(DeviceId, "DeviceId", error)

}  // namespace npu_error

// Each variant's message is written beside it in `display` (npu_error.cpp).
class NpuError
    : public std::variant<npu_error::NotNpuDevice, npu_error::CoresInUse, npu_error::UnsupportedCoreRange,
                          npu_error::InvalidDeviceEnv, npu_error::FailedToCompile, npu_error::OverlappingPeers,
                          npu_error::RunWithoutMemoryUnification, npu_error::OutOfMemory, npu_error::Device,
                          npu_error::DeviceRuntime, npu_error::DeviceId> {
 public:
  using variant::variant;
  // A device-runtime error, shared.
  static NpuError runtime(device_runtime::DeviceError error);

  friend fmt::appender format_display(fmt::appender out, const NpuError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};

// The texts of the errors below this one, outermost first: OutOfMemory has its record,
// DeviceRuntime the causes of the device-runtime error; the others none.
std::vector<std::string> error_causes(const NpuError& error);

}  // namespace sprinter
