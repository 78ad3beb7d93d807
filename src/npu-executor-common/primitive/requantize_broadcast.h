// Requantization of 32-bit accumulators, each by its own real multiplier: the multipliers come
// as an array broadcast over the accumulators (aligned at the last axis, size-1 and missing
// leading axes repeated), each split once into its Q31 multiplier and shift and applied by the
// fixed-point rule of npu-alu. The accumulators are rewritten in place and handed back.
//
// Multipliers that cannot be broadcast to the accumulators' shape are a broken invariant of the
// caller: the operation stops.
#pragma once

#include <cstdint>

#include "base/nd_array.h"

namespace npu_executor_common {

base::NdArray<int32_t> requantize_broadcast(base::NdArray<int32_t> accumulators, base::NdArray<double> multipliers);

}  // namespace npu_executor_common
