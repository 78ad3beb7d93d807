// A clipping range of real values.
#pragma once

#include <fmt/core.h>

#include "base/reflect.h"

namespace npu_ir_common {

struct Clipping {
  double min = 0.0;
  double max = 0.0;

  // min is exactly -infinity and max exactly +infinity.
  bool is_boundless() const;

  friend bool operator==(const Clipping&, const Clipping&);
  // "(Min: -inf, Max: 6)": each bound in its shortest plain decimal form.
  friend fmt::appender format_display(fmt::appender out, const Clipping& clipping);
};
VL_RECORD(Clipping, "Clipping", min, max)

}  // namespace npu_ir_common
