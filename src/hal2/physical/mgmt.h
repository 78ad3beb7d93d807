// The management file of a chip ("<stem>mgmt": address translation, the physical NPU id) and
// the kernel driver's ioctls on the chip files (driver_interface.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "hal2/hal_error.h"
#include "hal2/io/device_file.h"
#include "hal2/npu/memory_fusion.h"

namespace hal2 {

// The NPU id the kernel driver reports for a chip; it can differ from the chip's number.
struct PhysicalId {
  uint8_t value = 0;
  friend auto operator<=>(const PhysicalId&, const PhysicalId&) = default;
};
VL_TUPLE_RECORD(PhysicalId, "PhysicalId", value)

// "<root>/mrvt/<stem of name>mgmt"; a stem that is itself an absolute path replaces the
// directory.
std::filesystem::path mgmt_path(const DeviceTree& tree, std::string_view name);

// Opens the management file of the chip of `name` (a device name or path) with a blocking
// open; the caller closes it after its ioctls.
base::Result<DeviceFile, HalError> open_mgmt_file(const DeviceTree& tree, std::string_view name);

// Programs the address translation of the fused PEs: base + driver_interface::kAtuOffset,
// size the fused PEs' window. Errno when the driver refuses.
base::Result<void, HalError> set_atu(const DeviceFile& mgmt, const MemoryFusionInfo& fusion);

// The chip's physical id; Errno when the driver refuses, an InvalidData Io error for a value
// the driver's contract rules out (256 or more).
base::Result<PhysicalId, HalError> query_physical_id(const DeviceFile& mgmt);

// Forgets the DMA-remapping group of the chip.
base::Result<void, HalError> release_dmar(const DeviceFile& dmar);

// Switches address translation services on a remote channel.
base::Result<void, HalError> enable_ats(const DeviceFile& channel, uint32_t value);

}  // namespace hal2
