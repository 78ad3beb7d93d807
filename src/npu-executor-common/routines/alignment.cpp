/*
 * Rounds up to multiples and divides exactly, both by way of a remainder.
 */
#include "npu-executor-common/routines/alignment.h"

#include "base/arith.h"
#include "base/panic.h"

namespace npu_executor_common {

uint64_t align_up(uint64_t value, uint64_t alignment) {
  if (alignment == 0) base::panic_assertion_failed("alignment != 0");
  // Value 10 with alignment 8 gives end 17, minus remainder 1 is 16; value 16 gives 23 and stays
  // 16.
  const uint64_t end = value + alignment - 1;
  return end - end % alignment;
}

std::optional<int64_t> exact_div(int64_t dividend, int64_t divisor) {
  // The remainder comes first: it stops on divisor 0 and on -2^63 / -1, for which the plain
  // division below is undefined.
  if (base::strict_rem(dividend, divisor) != 0) return std::nullopt;
  return dividend / divisor;
}

}  // namespace npu_executor_common
