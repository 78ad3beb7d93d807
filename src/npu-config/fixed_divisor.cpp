/*
 * Divides by 0 and -1, the divisors the inline paths leave over, through base::strict_div.
 */
#include "npu-config/fixed_divisor.h"

#include "base/arith.h"

namespace npu_config {

FixedDivisor::QuotientRemainder FixedDivisor::divide_slow(int64_t dividend) const {
  const int64_t quotient = base::strict_div(dividend, divisor_);
  return {quotient, dividend - quotient * divisor_};
}

}  // namespace npu_config
