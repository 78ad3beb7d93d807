#include "rt-core/devices.h"

namespace rt_core {

base::Result<std::vector<DeviceEntry>, rt_common::RuntimeError> npu_enumerate_devices(
    const rt_common::RuntimeConfig& config) {
  std::vector<DeviceEntry> entries;
  if (!config.devices) return entries;
  for (const rt_common::DeviceId& device : *config.devices) entries.push_back({fmt::format("{}", device), device});
  return entries;
}

base::Result<DeviceTable, rt_common::RuntimeError> discover_event_driven_devices(
    const rt_common::RuntimeConfig& config) {
  auto entries = npu_enumerate_devices(config);
  if (!entries) return base::unexpected(std::move(entries.error()));
  DeviceTable table;
  if (entries->empty() || !entries->front().name) return table;
  for (DeviceEntry& entry : *entries) {
    if (entry.name) table.emplace(std::move(*entry.name), entry.device);
  }
  return table;
}

std::optional<rt_common::VersionInfo> npu_nalborn_version() { return std::nullopt; }

}  // namespace rt_core
