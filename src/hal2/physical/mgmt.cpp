/*
 * Wraps the driver's ioctls in typed calls that report failure as HalError. Each builds its
 * argument on the stack and goes through one shared helper, directly or by way of the scratch-byte
 * variant. The management file opened here serves address translation and the id query, while the
 * other calls take a DMA-remapping or channel file from their caller.
 */
#include "hal2/physical/mgmt.h"

#include <string>

#include "base/event.h"
#include "hal2/io/device_file_driver.h"
#include "hal2/physical/driver_interface.h"

namespace hal2 {

namespace {

// Passes the driver's non-negative or other success value through, since the id query gets its
// answer that way.
base::Result<long, HalError> ioctl_on(const DeviceFile& file, unsigned long request, void* arg) {
  const base::Result<long, int> result = file.ioctl(request, arg);
  if (!result) return base::unexpected(HalError(hal_error::Errno{result.error()}));
  return *result;
}

// The driver's requests that take a scratch byte.
base::Result<long, HalError> scratch_ioctl(const DeviceFile& file, unsigned long request) {
  uint8_t scratch = 0;
  return ioctl_on(file, request, &scratch);
}

}  // namespace

std::filesystem::path mgmt_path(const DeviceTree& tree, std::string_view name) {
  // With the stem cut before "pe", "npu0pe0-1" gives "<root>/mrvt/npu0mgmt".
  return tree.root / "mrvt" / (std::string(device_stem(name)) + "mgmt");
}

base::Result<DeviceFile, HalError> open_mgmt_file(const DeviceTree& tree, std::string_view name) {
  return DeviceFileDriver::open_sync(tree, mgmt_path(tree, name), 0);
}

base::Result<void, HalError> set_atu(const DeviceFile& mgmt, const MemoryFusionInfo& fusion) {
  // A fusion base of 0x1'0000'0000 is sent as 0x1'2000'0000.
  const uint64_t base = fusion.base + driver_interface::kAtuOffset;
  const uint64_t size = fusion.window_size();
  VL_TRACE("velmora_hal::physical::mgmt", "Set ATU: pe_ids: 0b{:b}, base: {:#x}, size: {:#x}", fusion.pe_ids, base,
           size);
  driver_interface::AtuRequest request{0, fusion.pe_ids, base, size};
  if (auto done = ioctl_on(mgmt, driver_interface::kSetAtu, &request); !done)
    return base::unexpected(std::move(done).error());
  return {};
}

base::Result<PhysicalId, HalError> query_physical_id(const DeviceFile& mgmt) {
  const long id = VL_TRY(scratch_ioctl(mgmt, driver_interface::kQueryPhysicalId));
  // Checked before the cast, which would otherwise turn 256 into id 0.
  if (id < 0 || id > 255) {
    return base::unexpected(HalError(base::IoError(
        base::IoErrorKind::InvalidData, fmt::format("NPU ID should be u8, but {} reports {}", mgmt.path(), id))));
  }
  return PhysicalId{static_cast<uint8_t>(id)};
}

base::Result<void, HalError> release_dmar(const DeviceFile& dmar) {
  if (auto done = scratch_ioctl(dmar, driver_interface::kReleaseDmar); !done)
    return base::unexpected(std::move(done).error());
  return {};
}

base::Result<void, HalError> enable_ats(const DeviceFile& channel, uint32_t value) {
  // Widened first because the request's record is eight bytes; the address of the 32-bit `value`
  // would expose memory beyond it.
  uint64_t argument = value;
  if (auto done = ioctl_on(channel, driver_interface::kEnableAts, &argument); !done) {
    return base::unexpected(std::move(done).error());
  }
  return {};
}

}  // namespace hal2
