// The buffer slots of the engine's pooled buffer sets: per device, the element type and size
// of every buffer of every set, set after set; the permit by which an action holds one set; and
// the identity of a scheduled action, which hands the permit back.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "generator/dtype.h"
#include "generator/pipeline/pipeline_info.h"
#include "sprinter/device/device.h"

namespace generator {

// One buffer of a set: what a pool allocates for it.
struct BufferSlot {
  DType dtype = DType::U8;
  std::uint64_t size = 0;
  friend bool operator==(const BufferSlot&, const BufferSlot&) = default;
};

using DeviceSlotTable = boost::unordered_flat_map<sprinter::Device, std::vector<BufferSlot>, std::hash<sprinter::Device>>;

// The device's list becomes `set_count` copies of `specs`, set 0 first: slot k of set s sits at
// s x specs.size() + k. A list the device had before is replaced.
void assign_device_slots(DeviceSlotTable& table, const sprinter::Device& device, std::span<const BufferSlot> specs,
                         std::uint64_t set_count);

// The number of the pooled set an action holds.
struct BufferPermit {
  std::uint64_t slot = 0;
  friend bool operator==(const BufferPermit&, const BufferPermit&) = default;
};

struct ActionContext {
  PipelineId pipeline_id = 0;
  sprinter::Device device;
  BufferPermit permit;
};

// "BufferPermit(3)".
std::string debug_text(const BufferPermit& permit);
// "ActionContext { pipeline_id: PipelineId(1), device: Device::cpu(), permit: BufferPermit(3) }".
std::string debug_text(const ActionContext& context);

}  // namespace generator
