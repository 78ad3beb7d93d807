#include "generator/pipeline/device_resolution.h"

#include <boost/unordered/unordered_flat_set.hpp>

namespace generator {

namespace {

base::Result<void, ResolveError> check_topology(const std::map<std::string, Device>& devices,
                                                const TopologyConstraint& topology) {
  boost::unordered_flat_set<std::string_view> seen;
  bool all_host = !topology.devices.empty();
  for (const std::string& key : topology.devices) {
    if (!seen.insert(key).second) return base::unexpected(ResolveError::DuplicateTopologyDevice);
    const auto device = devices.find(key);
    if (device == devices.end()) return base::unexpected(ResolveError::UnknownTopologyDevice);
    if (device->second.kind() != Device::Kind::Cpu) all_host = false;
  }
  if (!all_host) return base::unexpected(ResolveError::MixedTopologyDeviceKinds);
  return {};
}

}  // namespace

ResolvedDevices resolve_devices(const std::map<std::string, Device>& devices,
                                std::span<const TopologyConstraint> constraints) {
  for (const TopologyConstraint& topology : constraints) VL_TRY(check_topology(devices, topology));
  TextMap<Device> resolved;
  resolved.reserve(devices.size());
  for (const auto& [key, device] : devices) {
    if (device.kind() == Device::Kind::Abstract) return base::unexpected(ResolveError::UnknownTopologyDevice);
    resolved.emplace(key, device);
  }
  return resolved;
}

}  // namespace generator
