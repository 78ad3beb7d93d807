#include "npu-ir-common/option/clipping.h"

#include <fmt/format.h>

#include <limits>

#include "base/field_equality.h"
#include "base/float_text.h"

namespace npu_ir_common {

VL_FIELDS_EQUALITY(Clipping)

bool Clipping::is_boundless() const {
  return min == -std::numeric_limits<double>::infinity() && max == std::numeric_limits<double>::infinity();
}

fmt::appender format_display(fmt::appender out, const Clipping& clipping) {
  return fmt::format_to(out, "(Min: {}, Max: {})", base::float_display_text(clipping.min),
                        base::float_display_text(clipping.max));
}

}  // namespace npu_ir_common
