// The device kind a text from Python names: a sprinter device ("cpu", "npu:0:0-3"), or the
// second-generation chip with a count of processing elements: "morvanth" and "morvanth*1"
// (one), "morvanth(<count>)" and "morvanth(<count>)*1" (a count up to 255, digits with an
// optional "+"). Failures give the text of the ValueError that Python sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "sprinter/device/device.h"

namespace generator {

struct MorvanthChip {
  std::uint8_t pe_count = 1;
  friend bool operator==(const MorvanthChip&, const MorvanthChip&) = default;
};

using DeviceKind = std::variant<sprinter::Device, MorvanthChip>;

// "Bad textual device format \"...\"", "Invalid pe range" or "Unsupported device \"...\"".
base::Result<DeviceKind, std::string> device_kind_from_text(std::string_view text);

}  // namespace generator
