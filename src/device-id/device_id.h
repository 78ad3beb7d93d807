// The identifier of an NPU: one chip and a fused, contiguous range of its processing
// elements (PEs), with the fusion rules and the device name through which it is printed and
// parsed ("npu0pe0-1").
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/reflect.h"
#include "base/result.h"

namespace device_id {

enum class DeviceIdError : uint8_t {
  InvalidPeIdPeIdEnd,
  InvalidPeCount,
  InvalidFusion,
  InvalidNpuFilenameFormat,
  TooManyDevices,
  InvalidDeviceId,
};
VL_ENUM(DeviceIdError, InvalidPeIdPeIdEnd, InvalidPeCount, InvalidFusion, InvalidNpuFilenameFormat, TooManyDevices,
        InvalidDeviceId)

// The messages, listed in kind order in device_id.cpp.
std::string_view message(DeviceIdError error);
fmt::appender format_display(fmt::appender out, DeviceIdError error);

// Fusions accepted: one PE at any start, two PEs starting at 0, 2, 4 or 6, four PEs starting
// at 0 or 4. A last PE below the first is InvalidPeIdPeIdEnd, a count that is no power of two
// InvalidPeCount, anything else InvalidFusion.
base::Result<void, DeviceIdError> check_pe_fusion(uint8_t pe_id, uint8_t pe_id_end);

// A plain value: wire bytes and other outside sources give any three bytes; make() and
// parse() give only identifiers that pass the fusion rules. Ordered by (chip, first PE, last PE).
struct DeviceId {
  uint8_t chip_id = 0;
  uint8_t pe_id = 0;
  uint8_t pe_id_end = 0;  // inclusive; equal to pe_id for a single PE

  // The checked constructor.
  static base::Result<DeviceId, DeviceIdError> make(uint8_t chip_id, uint8_t pe_id, uint8_t pe_id_end);

  // "npu" chip "pe" first PE, then "-" last PE when the range has more than one PE; every
  // number a single digit. Text after the name is not examined ("npu0pe0xyz" is npu0pe0).
  static base::Result<DeviceId, DeviceIdError> parse(std::string_view name);

  // npu0pe0, npu0pe0-1, npu1pe4-7: the display text, and the stem of the device's files.
  std::string to_name() const;

  friend auto operator<=>(const DeviceId&, const DeviceId&) = default;
  friend fmt::appender format_display(fmt::appender out, const DeviceId& id);
};
VL_RECORD(DeviceId, "DeviceId", chip_id, pe_id, pe_id_end)

}  // namespace device_id
