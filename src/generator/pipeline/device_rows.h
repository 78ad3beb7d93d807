// The devices the pipelines run on: each pipeline's devices in walk order, the rows of all
// pipelines (one length for all), draft rows merged into target rows, and the open matrix by
// which the NPU devices are opened: per chip its devices and each device's peers. Inconsistent
// pipelines stop with a base::Panic ("No device in the pipeline", "All pipelines must have the
// same number of devices", "Only NPU devices are allowed in the device grid for now").
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "generator/device.h"
#include "generator/pipeline/pipeline_graph.h"

namespace generator {

struct DeviceRow {
  std::vector<Device> devices;
  friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

// "Device::cpu()", "Device::cpu_indexed(2) /*flags=1*/", "Device::npu(0, 3)",
// "Device::npu_fused(0, 0..=3)", "Device::abstract(2)".
std::string device_debug_text(Device device);
// "DeviceRow([Device::npu_fused(0, 0..=3), Device::npu_fused(1, 0..=3)])".
std::string device_row_text(const DeviceRow& row);

// The devices of the graph's compute supertasks in walk order, consecutive repeats dropped.
std::vector<Device> pipeline_devices(const PipelineGraph& graph);
// Stably by first device: host devices before NPU devices, NPUs by chip, first and last PE.
// A row without devices stops (index out of bounds).
void sort_device_rows(std::vector<DeviceRow>& rows);
// The distinct device lists of the graphs, sorted by their first device.
std::vector<DeviceRow> device_rows(std::span<const PipelineGraph* const> graphs);
// `rows` extended by the rows of `more` that it does not hold.
std::vector<DeviceRow> merge_device_rows(std::vector<DeviceRow> rows, std::span<const DeviceRow> more);

struct ChipDevices {
  std::vector<Device> devices;
  // Each device of the chip with the devices of the chips its row neighbours lie on.
  std::vector<std::pair<Device, std::vector<Device>>> peers;
};

// One entry per chip, by chip number.
std::vector<ChipDevices> device_grid(std::span<const DeviceRow> rows);

}  // namespace generator
