#include "npu-ir-common/axis/axis_index.h"

#include <fmt/format.h>

namespace npu_ir_common {

fmt::appender format_display(fmt::appender out, const AxisIndex& index) {
  return fmt::format_to(out, "{}", index.value);
}

}  // namespace npu_ir_common
