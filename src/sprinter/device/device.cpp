/*
 * Does the core-range arithmetic of NPU devices and writes devices as text. Ranges are inclusive
 * at both ends, and the split at the middle of the chip is the base for both the runtime names and
 * the runtime ids, so those two agree on how a range is divided.
 */
#include "sprinter/device/device.h"

#include <algorithm>

#include "base/debug.h"
#include "base/panic.h"

namespace sprinter {

namespace {

constexpr uint8_t kHalf = NpuDevice::kCoresPerChip / 2;

bool straddles_halves(const NpuDevice& device) {
  return device.first_core_idx < kHalf && device.last_core_idx >= kHalf;
}

}  // namespace

uint8_t NpuDevice::core_count() const noexcept {
  if (last_core_idx < first_core_idx) return 0;
  return static_cast<uint8_t>(last_core_idx + 1 - first_core_idx);
}

// Inclusive ends: on one chip 0-3 and 3-5 overlap, 0-3 and 4-7 do not.
bool NpuDevice::overlaps(const NpuDevice& other) const noexcept {
  return device_idx == other.device_idx && first_core_idx <= other.last_core_idx &&
         other.first_core_idx <= last_core_idx;
}

boost::container::small_vector<NpuDevice, 2> NpuDevice::split_halves() const {
  if (!straddles_halves(*this)) return {*this};
  // The lower half comes first: 2-5 becomes 2-3 and 4-5.
  return {NpuDevice{device_idx, first_core_idx, kHalf - 1}, NpuDevice{device_idx, kHalf, last_core_idx}};
}

boost::container::small_vector<std::string, 2> NpuDevice::device_file_names() const {
  boost::container::small_vector<std::string, 2> names;
  for (const NpuDevice& half : split_halves()) {
    // Cores 3-5 of chip 0 give "npu0pe3" and "npu0pe4-5".
    names.push_back(half.first_core_idx == half.last_core_idx
                        ? fmt::format("npu{}pe{}", half.device_idx, half.first_core_idx)
                        : fmt::format("npu{}pe{}-{}", half.device_idx, half.first_core_idx, half.last_core_idx));
  }
  return names;
}

// Returns a reference to this very object, so the result must not outlive it. The panic text
// spells out the bounds as numbers and does not follow `kHalf`.
const NpuDevice& NpuDevice::assert_half_range() const {
  if ((first_core_idx >= kHalf && last_core_idx < kCoresPerChip) || last_core_idx < kHalf) return *this;
  base::panic_assertion_failed(
      "(device.first_core_idx >= 4 && device.last_core_idx <= 7) ||\n    device.last_core_idx <= 3");
}

// Device::parse reads each form back to the same device, provided last is not below first.
fmt::appender format_display(fmt::appender out, const NpuDevice& device) {
  if (device.first_core_idx == 0 && device.last_core_idx == NpuDevice::kCoresPerChip - 1) {
    return fmt::format_to(out, "npu:{}", device.device_idx);
  }
  if (device.first_core_idx == device.last_core_idx) {
    return fmt::format_to(out, "npu:{}:{}", device.device_idx, device.first_core_idx);
  }
  return fmt::format_to(out, "npu:{}:{}-{}", device.device_idx, device.first_core_idx, device.last_core_idx);
}

// The whole chip has no short form here: chip 0 gives "Device::npu_fused(0, 0..=7)".
bool debug_fmt(base::DebugWriter& writer, const NpuDevice& device) {
  if (device.first_core_idx == device.last_core_idx) {
    return writer.write(fmt::format("Device::npu({}, {})", device.device_idx, device.first_core_idx));
  }
  return writer.write(
      fmt::format("Device::npu_fused({}, {}..={})", device.device_idx, device.first_core_idx, device.last_core_idx));
}

base::Result<RuntimeDeviceIds, device_id::DeviceIdError> runtime_device_ids(const NpuDevice& device) {
  RuntimeDeviceIds result;
  for (const NpuDevice& half : device.split_halves()) {
    // A half that is refused ends the call here, before the widths are compared.
    result.ids.push_back(VL_TRY(device_id::DeviceId::make(half.device_idx, half.first_core_idx, half.last_core_idx)));
  }
  std::sort(result.ids.begin(), result.ids.end());
  const auto width = [](const device_id::DeviceId& id) { return id.pe_id_end - id.pe_id; };
  // There are at most two ids, so first and last cover them all, and a single id equals itself.
  // Cores 2-5 pass with two pairs; 2-7 fails, a pair against four cores.
  if (width(result.ids.front()) != width(result.ids.back())) {
    return base::unexpected(device_id::DeviceIdError::InvalidFusion);
  }
  // The halves of one device lie on its one chip.
  result.num_chips = 1;
  result.num_npu_per_chip = result.ids.size();
  return result;
}

fmt::appender format_display(fmt::appender out, const Device& device) {
  if (const NpuDevice* npu = device.npu()) return format_display(out, *npu);
  // The variant has just two alternatives, so the CPU pointer is set once the NPU one is null.
  const CpuDevice& cpu = *device.cpu();
  if (cpu.index == 0) return fmt::format_to(out, "cpu");
  return fmt::format_to(out, "cpu:{}", cpu.index);
}

bool Device::write_debug(base::DebugWriter& writer) const {
  const Device& device = *this;
  if (const NpuDevice* npu = device.npu()) return debug_fmt(writer, *npu);
  const CpuDevice& cpu = *device.cpu();
  std::string text = cpu.index == 0 ? "Device::cpu()" : fmt::format("Device::cpu_indexed({})", cpu.index);
  if (cpu.flags != 0) text += fmt::format(" /*flags={}*/", cpu.flags);
  return writer.write(text);
}

// The chip index is dropped, so a caller must keep it separately. The full range has to become
// All, because All and Range((0, 7)) compare unequal.
CoreRange core_range_of(const NpuDevice& device) {
  if (device.first_core_idx == 0 && device.last_core_idx == NpuDevice::kCoresPerChip - 1) return core_range::All{};
  return core_range::Range{{device.first_core_idx, device.last_core_idx}};
}

}  // namespace sprinter
