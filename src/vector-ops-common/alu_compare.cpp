/*
 * Compares a value with a constant under a chosen operator; the operators named unsigned compare
 * magnitudes, so -3 is LessOrEqualUnsigned to 2 only if 3 <= 2, which is false.
 */
#include "vector-ops-common/alu_compare.h"

#include <cmath>

namespace vector_ops_common {

namespace {

// Negating as unsigned avoids signed overflow: -2147483648 has no positive counterpart and comes
// back unchanged.
int32_t wrapping_abs(int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  return static_cast<int32_t>(value < 0 ? 0U - bits : bits);
}

template <class T>
bool compare(CompareOp op, T value, T constant) {
  switch (op) {
    // With a NaN on either side NotEqual is true and the other operators are false.
    case CompareOp::NotEqual: return !(value == constant);
    case CompareOp::LessOrEqual:
    case CompareOp::LessOrEqualUnsigned: return value <= constant;
    case CompareOp::GreaterOrEqual:
    case CompareOp::GreaterOrEqualUnsigned: return value >= constant;
  }
  return false;
}

bool is_unsigned(CompareOp op) {
  return op == CompareOp::LessOrEqualUnsigned || op == CompareOp::GreaterOrEqualUnsigned;
}

}  // namespace

bool compare_f(CompareOp op, float value, float constant) {
  if (is_unsigned(op)) return compare(op, std::fabs(value), std::fabs(constant));
  return compare(op, value, constant);
}

bool compare_i(CompareOp op, int32_t value, int32_t constant) {
  if (is_unsigned(op)) return compare(op, wrapping_abs(value), wrapping_abs(constant));
  return compare(op, value, constant);
}

}  // namespace vector_ops_common
