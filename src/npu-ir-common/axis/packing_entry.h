// The text of one entry of a multi-part shape's packing map: "*", the tag's label, "{_", its
// numeric stride (1 for tags without an integer stride), "} -> " and the axis's printed form:
// *C{_4} -> <axis>. The map holds labelled tags only.
#pragma once

#include <string>

#include <fmt/format.h>

#include "base/panic.h"
#include "npu-ir-common/axis/axis_tag.h"

namespace npu_ir_common {

template <class Axis>
std::string packing_entry_text(const AxisTag& tag, const Axis& axis) {
  const AxisTagLabel* label = tag.find_label();
  if (label == nullptr) base::panic_unwrap_none();
  return fmt::format("*{}{{_{}}} -> {}", label->text(), tag.integer_stride().value_or(1), axis);
}

}  // namespace npu_ir_common
