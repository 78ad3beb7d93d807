// The devices the sprinter addresses: the host (a CPU index with a flags byte) or an NPU
// device, one chip and a contiguous range of its eight cores (PEs), with their text forms and
// the split of a core range at the chip's two halves (cores 0-3 and 4-7) into the devices of
// the device runtime.
#pragma once

#include <boost/container/small_vector.hpp>

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/debug_fwd.h"
#include "base/reflect.h"
#include "base/result.h"
#include "device-id/device_id.h"
#include "sprinter/errors/device_parse_error.h"

namespace sprinter {

// One chip and the inclusive range of its cores; compared and hashed field by field.
struct NpuDevice {
  uint8_t device_idx = 0;
  uint8_t first_core_idx = 0;
  uint8_t last_core_idx = 0;

  static constexpr uint8_t kCoresPerChip = 8;

  static constexpr NpuDevice single(uint8_t chip, uint8_t core) { return {chip, core, core}; }
  static constexpr NpuDevice whole_chip(uint8_t chip) { return {chip, 0, kCoresPerChip - 1}; }

  // last + 1 - first, 0 when last is below first.
  uint8_t core_count() const noexcept;
  bool overlaps(const NpuDevice& other) const noexcept;

  // Two devices (chip, first, 3) and (chip, 4, last) when the range straddles the halves,
  // else the device itself.
  boost::container::small_vector<NpuDevice, 2> split_halves() const;
  // The same split as device-runtime names: "npu0pe2-3", "npu0pe4".
  boost::container::small_vector<std::string, 2> device_file_names() const;
  // The device itself when it lies in one half; a Panic otherwise.
  const NpuDevice& assert_half_range() const;

  friend auto operator<=>(const NpuDevice&, const NpuDevice&) = default;
  // "npu:0" (cores 0 to 7), "npu:1:3", "npu:0:4-7".
  friend fmt::appender format_display(fmt::appender out, const NpuDevice& device);
  // "Device::npu(1, 3)", "Device::npu_fused(0, 4..=7)".
  friend bool debug_fmt(base::DebugWriter& writer, const NpuDevice& device);
};

// The device-runtime devices a core range stands for, with how they group on chips.
struct RuntimeDeviceIds {
  boost::container::small_vector<device_id::DeviceId, 2> ids;
  uint64_t num_chips = 0;
  uint64_t num_npu_per_chip = 0;
};

// The device-runtime devices of `device` (one, or two when it straddles the halves), sorted;
// the fusion error of a half that is no device of the runtime (three cores, a pair at an odd
// core), and InvalidFusion when the halves differ in width.
base::Result<RuntimeDeviceIds, device_id::DeviceIdError> runtime_device_ids(const NpuDevice& device);

// The host: a CPU index (0 is the plain host memory) and a flags byte.
struct CpuDevice {
  uint8_t index = 0;
  uint8_t flags = 0;
  friend auto operator<=>(const CpuDevice&, const CpuDevice&) = default;
};

// Where a buffer lives: the host or an NPU device.
class Device : public std::variant<CpuDevice, NpuDevice> {
 public:
  using variant::variant;
  static Device host() { return CpuDevice{}; }
  // The device a text names, Unicode white space around it ignored: "cpu" or "cpu:<index>";
  // "npu:<chip>" or "npu:<chip>:*" (the whole chip), "npu:<chip>:<pe>",
  // "npu:<chip>:<first>-<last>". Numbers are ASCII digits, taken as 255 above it; the flags are
  // 0. InvalidPeRange when last is below first (compared before that cut, as 32-bit values),
  // UnsupportedDevice for another lower-case kind, BadFormat for anything else.
  static base::Result<Device, DeviceParseError> parse(std::string_view text);

  bool is_npu() const noexcept { return std::holds_alternative<NpuDevice>(*this); }
  const NpuDevice* npu() const noexcept { return std::get_if<NpuDevice>(this); }
  const CpuDevice* cpu() const noexcept { return std::get_if<CpuDevice>(this); }

  friend bool operator==(const Device&, const Device&) = default;
  // "cpu", "cpu:2", or the NPU device's text; flags are not shown.
  friend fmt::appender format_display(fmt::appender out, const Device& device);
  // "Device::cpu()", "Device::cpu_indexed(2) /*flags=1*/", or the NPU device's form.
  // Defined in the class and handed to a member, so that only argument-dependent lookup finds
  // it: the hook of a variant seen by ordinary lookup would also take its alternatives.
  friend bool debug_fmt(base::DebugWriter& writer, const Device& device) { return device.write_debug(writer); }
  bool write_debug(base::DebugWriter& writer) const;
};

namespace core_range {
struct All {
  friend bool operator==(const All&, const All&) = default;
};
VL_RECORD(All, "All")

// (first core, last core).
struct Range {
  std::pair<uint8_t, uint8_t> cores;
  friend bool operator==(const Range&, const Range&) = default;
};
VL_TUPLE_RECORD(Range, "Range", cores)
}  // namespace core_range

// The cores of a chip that an NPU device asks for: "All" or "Range((0, 3))".
using CoreRange = std::variant<core_range::All, core_range::Range>;
CoreRange core_range_of(const NpuDevice& device);

}  // namespace sprinter

template <>
struct std::hash<sprinter::NpuDevice> {
  std::size_t operator()(const sprinter::NpuDevice& device) const noexcept {
    return (std::size_t{device.device_idx} << 16) | (std::size_t{device.first_core_idx} << 8) | device.last_core_idx;
  }
};

template <>
struct std::hash<sprinter::Device> {
  std::size_t operator()(const sprinter::Device& device) const noexcept {
    if (const sprinter::NpuDevice* npu = device.npu()) return std::hash<sprinter::NpuDevice>{}(*npu) | (1u << 24);
    return (std::size_t{device.cpu()->index} << 8) | device.cpu()->flags;
  }
};
