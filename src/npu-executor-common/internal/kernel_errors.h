// The errors of kernels for conditions that a model's fields, shapes or element types can
// give, worded as the stops of the same conditions (base/panic.h), so that a run reports them
// as its operator's failure in the words a stop would have used.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/report.h"
#include "base/result.h"

namespace npu_executor_common {

// "index out of bounds: the len is {len} but the index is {index}"
base::Unexpected<base::Report> index_out_of_bounds(uint64_t len, uint64_t index);
base::Unexpected<base::Report> index_out_of_bounds(std::string_view len, std::string_view index);
// "not implemented: {detail}"
base::Unexpected<base::Report> not_implemented(std::string_view detail);
// "internal error: entered unreachable code"
base::Unexpected<base::Report> unreachable_code();
// "attempt to divide by zero", "attempt to calculate the remainder with a divisor of zero"
base::Unexpected<base::Report> divide_by_zero();
base::Unexpected<base::Report> remainder_by_zero();

}  // namespace npu_executor_common
