/*
 * Keeps a process-wide list of claimed devices so that no two live claims overlap. take() adds an
 * entry, and the destructor or a move assignment removes it through release(), with the list's
 * mutex held for each change.
 */
#include "hal2/npu/device_claim.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace hal2 {

namespace {

struct OpenDevices {
  std::mutex mutex;
  std::vector<device_id::DeviceId> devices;
};

// Alive until the process ends: devices may close while it exits.
OpenDevices& open_devices() {
  static auto* instance = new OpenDevices;
  return *instance;
}

// Both range ends are inclusive: on one chip, 0 to 3 and 2 to 5 overlap, while 0 to 3 and 4 to 7
// do not.
bool share_a_pe(const device_id::DeviceId& a, const device_id::DeviceId& b) {
  return a.chip_id == b.chip_id && a.pe_id <= b.pe_id_end && b.pe_id <= a.pe_id_end;
}

}  // namespace

base::Result<DeviceClaim, HalError> DeviceClaim::take(const device_id::DeviceId& device) {
  OpenDevices& open = open_devices();
  // Held over both the check and the insertion; otherwise two threads could each find the device
  // free.
  const std::lock_guard lock(open.mutex);
  const bool busy = std::any_of(open.devices.begin(), open.devices.end(),
                                [&](const device_id::DeviceId& held) { return share_a_pe(held, device); });
  if (busy) return base::unexpected(HalError(PertStatus::DeviceBusy));
  open.devices.push_back(device);
  return DeviceClaim(device);
}

DeviceClaim& DeviceClaim::operator=(DeviceClaim&& other) noexcept {
  if (this != &other) {
    release();
    // A moved-from optional would still hold a value, and the other claim would then release this
    // device when destroyed.
    device_ = std::exchange(other.device_, std::nullopt);
  }
  return *this;
}

DeviceClaim::~DeviceClaim() { release(); }

void DeviceClaim::release() noexcept {
  if (!device_) return;
  OpenDevices& open = open_devices();
  const std::lock_guard lock(open.mutex);
  const auto held = std::find(open.devices.begin(), open.devices.end(), *device_);
  if (held != open.devices.end()) open.devices.erase(held);
  device_.reset();
}

}  // namespace hal2
