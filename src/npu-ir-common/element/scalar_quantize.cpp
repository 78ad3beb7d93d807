#include "npu-ir-common/element/scalar_quantize.h"

#include <fmt/format.h>

#include "base/float_text.h"
#include "base/panic.h"

namespace npu_ir_common {

void panic_abnormal_scale(double scale) {
  base::panic(fmt::format("abnormal scale: {}", base::float_display_text(scale)));
}

}  // namespace npu_ir_common
