// The devices open in this process. A device range is open at most once at a time, and never
// beside a range that shares a PE with it: two owners of one PE would each place their data
// in the same DRAM. The claim is part of the opened device and is given back when the device
// is gone; across processes the kernel driver refuses such opens.
#pragma once

#include <optional>
#include <utility>

#include "base/result.h"
#include "device-id/device_id.h"
#include "hal2/hal_error.h"

namespace hal2 {

class DeviceClaim {
 public:
  // Holds nothing.
  DeviceClaim() = default;
  // The PEs of `device` for this process, or Library(DeviceBusy) ("Device busy") while an
  // open device of this process holds any of them.
  static base::Result<DeviceClaim, HalError> take(const device_id::DeviceId& device);

  DeviceClaim(DeviceClaim&& other) noexcept : device_(std::exchange(other.device_, std::nullopt)) {}
  DeviceClaim& operator=(DeviceClaim&& other) noexcept;
  DeviceClaim(const DeviceClaim&) = delete;
  DeviceClaim& operator=(const DeviceClaim&) = delete;
  // Gives the PEs back.
  ~DeviceClaim();

 private:
  explicit DeviceClaim(const device_id::DeviceId& device) : device_(device) {}
  void release() noexcept;

  std::optional<device_id::DeviceId> device_;
};

}  // namespace hal2
