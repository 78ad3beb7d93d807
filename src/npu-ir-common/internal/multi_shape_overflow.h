// The error of a multi-part shape whose element positions do not fit 64 bits.
#pragma once

#include "base/report.h"

namespace npu_ir_common {

struct MultiShape;

// "the multi-shape {} spans more element positions than 64 bits count".
base::Report positions_overflow(const MultiShape& shape);

}  // namespace npu_ir_common
