// The classes by which a multi-part shape groups its axes; a class prints as its name.
#pragma once

#include <cstdint>

#include <fmt/core.h>

#include "base/reflect.h"

namespace npu_ir_common {

VL_ENUM_CLASS(AxisClass, uint8_t, Chip, Cluster, Split, Partitioning, InSlice, TrfMacRows, Access)

inline fmt::appender format_display(fmt::appender out, AxisClass axis_class) {
  return fmt::format_to(out, "{}", base::reflect::enumerator_name(axis_class));
}

}  // namespace npu_ir_common
