// Element-wise kernels of one array into a new array of the same dimensions: the NaN test
// of the float types, the negation of booleans, and the clipping of dequantized values.
#pragma once

#include <cstdint>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "npu-ir-common/element/scalar_half.h"

namespace npu_executor_common {

// True exactly for the NaNs (either sign, any payload); bf16 and f16 test their own bit
// layout without widening.
template <class T>
base::NdArray<bool> map_is_nan(base::NdView<T> input);

extern template base::NdArray<bool> map_is_nan(base::NdView<float>);
extern template base::NdArray<bool> map_is_nan(base::NdView<double>);
extern template base::NdArray<bool> map_is_nan(base::NdView<npu_ir_common::bf16>);
extern template base::NdArray<bool> map_is_nan(base::NdView<npu_ir_common::f16>);

base::NdArray<bool> map_bit_not(base::NdView<bool> input);

// Each value held within [lower, upper]; a NaN passes. Bounds out of order (or a NaN bound)
// stop, unless the array has no elements.
base::NdArray<double> map_clip(base::NdView<double> input, double lower, double upper);

}  // namespace npu_executor_common
