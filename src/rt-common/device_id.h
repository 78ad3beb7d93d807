// The runtime core's own device designation: one NPU and a selection of its cores, printed
// "npu:0:*" (all cores), "npu:1:2" (one core) or "npu:0:0-1" (a fused range).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <variant>

#include "base/reflect.h"

namespace rt_common {

namespace core_selection {
struct MultiCore {};
VL_RECORD(MultiCore, "MultiCore")
struct Single {
  uint8_t core = 0;
};
VL_TUPLE_RECORD(Single, "Single", core)
struct Fusion {
  uint8_t first = 0;
  uint8_t last = 0;
};
VL_TUPLE_RECORD(Fusion, "Fusion", first, last)
}  // namespace core_selection

using CoreSelection = std::variant<core_selection::MultiCore, core_selection::Single, core_selection::Fusion>;

struct DeviceId {
  uint8_t npu = 0;
  CoreSelection cores;

  friend bool operator==(const DeviceId&, const DeviceId&) = default;
  friend fmt::appender format_display(fmt::appender out, const DeviceId& device) { return device.display(out); }
  fmt::appender display(fmt::appender out) const;
};
VL_TUPLE_RECORD(DeviceId, "DeviceId", npu, cores)

}  // namespace rt_common
