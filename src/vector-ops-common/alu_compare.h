// The ALU's comparisons of one 32-bit word with a constant. Floats compare as binary32
// values without a flush: a NaN on either side makes every kind false but NotEqual, and
// -0 equals +0. Integers compare as i32. The unsigned kinds compare magnitudes: a float's
// with its sign bit cleared, an integer's negated with wrap-around (so i32's minimum stays
// negative and is the smallest magnitude of all).
#pragma once

#include <cstdint>

#include "vector-ops-common/alu_ops.h"

namespace vector_ops_common {

bool compare_f(CompareOp op, float value, float constant);
bool compare_i(CompareOp op, int32_t value, int32_t constant);

}  // namespace vector_ops_common
