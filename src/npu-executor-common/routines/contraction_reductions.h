// The two reductions of 32-bit integers that the tensor-unit contraction hands its einsum: the
// sum, wrapping (2147483647 + 1 gives -2147483648; no values give 0), and the maximum. The
// maximum of no values is an error ("the maximum of no values").
#pragma once

#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"

namespace npu_executor_common {

int32_t reduce_sum_i32(std::span<const int32_t> values);
base::Result<int32_t, base::Report> reduce_max_i32(std::span<const int32_t> values);

}  // namespace npu_executor_common
