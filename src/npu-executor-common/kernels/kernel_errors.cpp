/*
 * Builds the error values that kernels return in place of a result, each a base::Report wrapped by
 * base::unexpected and worded for one failed condition.
 */
#include "npu-executor-common/internal/kernel_errors.h"

#include <fmt/format.h>

#include <string>

namespace npu_executor_common {

// Turns both numbers into decimal text for the text overload, so the wording stays in one place: a
// length of 4 and an index of 7 read "the len is 4 but the index is 7".
base::Unexpected<base::Report> index_out_of_bounds(uint64_t len, uint64_t index) {
  return index_out_of_bounds(std::to_string(len), std::to_string(index));
}

base::Unexpected<base::Report> index_out_of_bounds(std::string_view len, std::string_view index) {
  return base::unexpected(base::Report(fmt::format("index out of bounds: the len is {} but the index is {}", len, index)));
}

base::Unexpected<base::Report> not_implemented(std::string_view detail) {
  return base::unexpected(base::Report(fmt::format("not implemented: {}", detail)));
}

base::Unexpected<base::Report> unreachable_code() {
  return base::unexpected(base::Report("internal error: entered unreachable code"));
}

base::Unexpected<base::Report> divide_by_zero() { return base::unexpected(base::Report("attempt to divide by zero")); }

base::Unexpected<base::Report> remainder_by_zero() {
  return base::unexpected(base::Report("attempt to calculate the remainder with a divisor of zero"));
}

}  // namespace npu_executor_common
