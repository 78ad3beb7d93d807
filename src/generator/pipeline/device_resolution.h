// A pipeline's devices checked against its topology constraints: in each constraint every key
// once, known, and of the host. Devices not chosen yet (abstract ones) cannot be resolved.
#pragma once

#include <map>
#include <span>
#include <string>

#include "generator/pipeline/pipeline.h"

namespace generator {

// The devices unchanged, or the first failure: DuplicateTopologyDevice, UnknownTopologyDevice
// (also for an abstract device anywhere), MixedTopologyDeviceKinds (a constraint not of host
// devices alone, an NPU device included).
ResolvedDevices resolve_devices(const std::map<std::string, Device>& devices,
                                std::span<const TopologyConstraint> constraints);

}  // namespace generator
