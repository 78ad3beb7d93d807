/*
 * Translates engine devices to sprinter devices and builds a graph's handle table from them; the
 * table code relies on the translation to tell host, NPU and abstract devices apart.
 */
#include "generator/backend/device_handles.h"

#include "base/panic.h"
#include "sprinter/buffer/device_ref.h"

namespace generator {

std::optional<sprinter::Device> sprinter_device(Device device) {
  switch (device.kind()) {
    case Device::Kind::Cpu:
      return sprinter::Device(sprinter::CpuDevice{device.byte1(), device.byte2()});
    case Device::Kind::Npu:
      return sprinter::Device(sprinter::NpuDevice{device.chip(), device.byte2(), device.byte3()});
    case Device::Kind::Abstract:
      break;
  }
  return std::nullopt;
}

void fill_unbound_device_handles(PipelineGraph& graph) {
  DeviceHandles handles;
  for (const auto& [key, device] : graph.devices) {
    const std::optional<sprinter::Device> resolved = sprinter_device(device);
    if (!resolved) base::panic("an abstract device was left after device resolution");
    if (const sprinter::CpuDevice* cpu = resolved->cpu()) {
      handles.insert(key, sprinter::DeviceRef(sprinter::HostRef{sprinter::CpuAlloc::Auto, cpu->index, cpu->flags}));
    } else {
      // A resolved device is either a host or an NPU device, so npu() is set here.
      handles.insert(key, sprinter::DeviceRef(*resolved->npu()));
    }
  }
  // Replaces the whole table, so handles from an earlier call do not linger.
  graph.device_handles = std::move(handles);
}

}  // namespace generator
