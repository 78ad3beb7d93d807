/*
 * Folds 32-bit integers into one value: a wrapping sum that has no failing input, or a maximum
 * that needs at least one element.
 */
#include "npu-executor-common/routines/contraction_reductions.h"

#include "base/arith.h"

namespace npu_executor_common {

int32_t reduce_sum_i32(std::span<const int32_t> values) {
  int32_t sum = 0;
  for (const int32_t value : values) sum = base::wrapping_add(sum, value);
  return sum;
}

base::Result<int32_t, base::Report> reduce_max_i32(std::span<const int32_t> values) {
  if (values.empty()) return base::unexpected(base::Report("the maximum of no values"));
  // Starting from the first value instead of 0 keeps the maximum of [-5, -3] at -3.
  int32_t largest = values.front();
  for (const int32_t value : values.subspan(1)) {
    if (value > largest) largest = value;
  }
  return largest;
}

}  // namespace npu_executor_common
