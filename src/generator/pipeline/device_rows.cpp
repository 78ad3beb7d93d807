#include "generator/pipeline/device_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/debug.h"
#include "base/panic.h"

namespace generator {

std::string device_debug_text(Device device) {
  switch (device.kind()) {
    case Device::Kind::Cpu: {
      std::string text =
          device.byte1() == 0 ? std::string("Device::cpu()") : fmt::format("Device::cpu_indexed({})", device.byte1());
      if (device.byte2() != 0) text += fmt::format(" /*flags={}*/", device.byte2());
      return text;
    }
    case Device::Kind::Npu:
      if (device.byte2() == device.byte3()) return fmt::format("Device::npu({}, {})", device.chip(), device.byte2());
      return fmt::format("Device::npu_fused({}, {}..={})", device.chip(), device.byte2(), device.byte3());
    case Device::Kind::Abstract: break;
  }
  return fmt::format("Device::abstract({})", device.byte1());
}

std::string device_row_text(const DeviceRow& row) {
  std::string text = "DeviceRow([";
  for (std::size_t i = 0; i < row.devices.size(); ++i) {
    if (i > 0) text += ", ";
    text += device_debug_text(row.devices[i]);
  }
  return text + "])";
}

std::vector<Device> pipeline_devices(const PipelineGraph& graph) {
  std::vector<Device> devices;
  for (const SuperTask* supertask : supertasks_of_kind(graph.order, graph.pipeline->supertasks)) {
    const std::string& key = supertask->comp()->device;
    const Device* device = graph.devices.find(key);
    if (device == nullptr) base::panic(fmt::format("No such device for DeviceId({:?})", base::dbg(key)));
    if (devices.empty() || !(devices.back() == *device)) devices.push_back(*device);
  }
  if (devices.empty()) base::panic("No device in the pipeline");
  return devices;
}

void sort_device_rows(std::vector<DeviceRow>& rows) {
  for (const DeviceRow& row : rows) {
    if (row.devices.empty()) base::panic_index_out_of_bounds("0", "0");
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const DeviceRow& a, const DeviceRow& b) { return a.devices.front() < b.devices.front(); });
}

std::vector<DeviceRow> device_rows(std::span<const PipelineGraph* const> graphs) {
  std::vector<DeviceRow> rows;
  for (const PipelineGraph* graph : graphs) {
    DeviceRow row{pipeline_devices(*graph)};
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(std::move(row));
  }
  sort_device_rows(rows);
  for (const DeviceRow& row : rows) {
    if (row.devices.size() != rows.front().devices.size()) {
      base::panic_assert_eq_failed(fmt::format("{}", row.devices.size()),
                                   fmt::format("{}", rows.front().devices.size()),
                                   "All pipelines must have the same number of devices");
    }
  }
  return rows;
}

std::vector<DeviceRow> merge_device_rows(std::vector<DeviceRow> rows, std::span<const DeviceRow> more) {
  for (const DeviceRow& row : more) {
    if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
  }
  return rows;
}

std::vector<ChipDevices> device_grid(std::span<const DeviceRow> rows) {
  std::map<std::uint8_t, std::set<Device>> by_chip;
  std::map<Device, std::set<Device>> neighbours;
  for (const DeviceRow& row : rows) {
    for (std::size_t i = 0; i < row.devices.size(); ++i) {
      const Device device = row.devices[i];
      if (device.kind() != Device::Kind::Npu) base::panic("Only NPU devices are allowed in the device grid for now");
      by_chip[device.chip()].insert(device);
      if (i > 0) {
        neighbours[row.devices[i - 1]].insert(device);
        neighbours[device].insert(row.devices[i - 1]);
      }
    }
  }
  std::vector<ChipDevices> grid;
  for (const auto& [chip, devices] : by_chip) {
    ChipDevices entry{std::vector<Device>(devices.begin(), devices.end()), {}};
    for (const Device device : devices) {
      std::vector<Device> peers;
      for (const Device neighbour : neighbours[device]) {
        const std::set<Device>& peer_chip = by_chip[neighbour.chip()];
        peers.insert(peers.end(), peer_chip.begin(), peer_chip.end());
      }
      entry.peers.emplace_back(device, std::move(peers));
    }
    grid.push_back(std::move(entry));
  }
  return grid;
}

}  // namespace generator
