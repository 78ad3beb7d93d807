// The failures of reading a device from its text (Device::parse).
#pragma once

#include <fmt/format.h>

#include <cstdint>

#include "base/reflect.h"

namespace sprinter {

// InvalidPeRange: the last PE below the first; UnsupportedDevice: a lower-case kind other than
// "cpu" and "npu"; BadFormat: any other text. Their messages are listed in kind order in
// device_parse_error.cpp.
VL_ENUM_CLASS(DeviceParseError, uint8_t, BadFormat, InvalidPeRange, UnsupportedDevice)
fmt::appender format_display(fmt::appender out, DeviceParseError error);

}  // namespace sprinter
