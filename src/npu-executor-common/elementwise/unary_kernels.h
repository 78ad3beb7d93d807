// Element-wise kernels of one array into a new row-major array of the same shape, each
// applying one fixed rule to every element. The input may have any strides (permuted, stepped,
// reversed). Above about a million elements the work is shared by oneTBB's threads, with the
// same result for any number of them.
#pragma once

#include <cstdint>
#include <span>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "npu-ir-common/element/quantization_info.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/element/scalar_narrow_int.h"

namespace npu_executor_common {

// --- f64 functions of the primitive operators --------------------------------------------------
// sin, cos, exp, log and erf of the C math library, the correctly rounded square root, and the
// sigmoid and tanh of the reference arithmetic (npu-alu/float_functions.h): a NaN sigmoid
// argument gives +1 or -1 by its sign, every other NaN argument gives a NaN.
base::NdArray<double> sin_array(base::NdView<double> input);
base::NdArray<double> cos_array(base::NdView<double> input);
base::NdArray<double> exp_array(base::NdView<double> input);
base::NdArray<double> log_array(base::NdView<double> input);
base::NdArray<double> sqrt_array(base::NdView<double> input);
base::NdArray<double> erf_array(base::NdView<double> input);
base::NdArray<double> sigmoid_array(base::NdView<double> input);
base::NdArray<double> tanh_array(base::NdView<double> input);

// --- element-type conversions ------------------------------------------------------------------
// Copies, bit for bit.
base::NdArray<float> f32_array_to_f32(base::NdView<float> input);
base::NdArray<int32_t> i32_array_to_i32(base::NdView<int32_t> input);
// Narrowed by f32_to_bf16_flushing (elementwise/bf16_rules.h): nearest even, subnormals to a
// signed zero, every NaN 0x7FC0, overflow to infinity.
base::NdArray<npu_ir_common::bf16> f32_array_to_bf16(base::NdView<float> input);
// Nearest even, overflow to infinity, every NaN 0x7E00.
base::NdArray<npu_ir_common::f16> f32_array_to_f16(base::NdView<float> input);
// Nearest even; E4M3 saturates at +-448 (infinities included), E5M2 overflows to infinity.
base::NdArray<npu_ir_common::f8_e4> f32_array_to_f8_e4m3(base::NdView<float> input);
base::NdArray<npu_ir_common::f8_e5> f32_array_to_f8_e5m2(base::NdView<float> input);
// Exact; every NaN code gives 0x7FC00000.
base::NdArray<float> f8_e4m3_array_to_f32(base::NdView<npu_ir_common::f8_e4> input);
base::NdArray<float> f8_e5m2_array_to_f32(base::NdView<npu_ir_common::f8_e5> input);
// Widened by bf16_to_f32_flushing: zeros and subnormals to a signed zero, every NaN 0x7FC00000.
base::NdArray<float> bf16_array_to_f32(base::NdView<npu_ir_common::bf16> input);
// Exact, subnormals kept; every NaN gives 0x7FC00000.
base::NdArray<float> f16_array_to_f32(base::NdView<npu_ir_common::f16> input);
// Each value at bf16 precision, still f32: narrowed by f32_to_bf16_flushing and widened back by
// bf16_to_f32_flushing (an f32 subnormal becomes a signed zero, every NaN 0x7FC00000).
base::NdArray<float> f32_array_at_bf16_precision(base::NdView<float> input);
// The low 8, 16 or 4 bits as a signed value (wrapping), or held within -128..127.
base::NdArray<int8_t> i32_array_to_i8(base::NdView<int32_t> input);
base::NdArray<int16_t> i32_array_to_i16(base::NdView<int32_t> input);
base::NdArray<npu_ir_common::i4> i32_array_to_i4(base::NdView<int32_t> input);
base::NdArray<int8_t> i32_array_to_i8_saturating(base::NdView<int32_t> input);
// True for every value but 0.
base::NdArray<bool> i32_array_to_bool(base::NdView<int32_t> input);
// Sign or zero extension.
base::NdArray<int32_t> i8_array_to_i32(base::NdView<int8_t> input);
base::NdArray<int32_t> u8_array_to_i32(base::NdView<uint8_t> input);
base::NdArray<int32_t> i16_array_to_i32(base::NdView<int16_t> input);

// --- zero points and scales --------------------------------------------------------------------
// Each value extended to i32, minus the zero point (wrapping).
base::NdArray<int32_t> subtract_zero_point(base::NdView<int8_t> input, int32_t zero_point);
base::NdArray<int32_t> subtract_zero_point(base::NdView<uint8_t> input, int32_t zero_point);
// Every output channel of a widened filter (axis 0, rank 1 or more) minus that channel's zero
// point, wrapping: one pass, each channel's zero point read once. A list shorter than the
// channels stops with the index-out-of-bounds text of the first channel without one, before any
// element is computed; a filter without elements is not checked.
base::NdArray<int32_t> subtract_channel_zero_points(base::NdView<int32_t> filter, std::span<const int32_t> zero_points);
// The zero point and the scale of an Int8 type with each parameter: a parameter with
// min == max != 0 stops with "zero point is infinite when max == min != 0", before any zero
// point is computed; min == max gives the scale 2^-52, a NaN the NaN of (max - min) / 255.
base::NdArray<int32_t> int8_zero_points(base::NdView<npu_ir_common::QuantizationParameter> input);
base::NdArray<double> int8_scales(base::NdView<npu_ir_common::QuantizationParameter> input);

// --- tests and clipping ------------------------------------------------------------------------
// True exactly for the NaNs (either sign, any payload); bf16 and f16 test their own bit
// layout without widening.
template <class T>
base::NdArray<bool> map_is_nan(base::NdView<T> input);

extern template base::NdArray<bool> map_is_nan(base::NdView<float>);
extern template base::NdArray<bool> map_is_nan(base::NdView<double>);
extern template base::NdArray<bool> map_is_nan(base::NdView<npu_ir_common::bf16>);
extern template base::NdArray<bool> map_is_nan(base::NdView<npu_ir_common::f16>);

// The stored bytes of a Bool view, each exclusive-ored with 1: 0 and 1 swap, and a byte other
// than those keeps its upper bits (2 gives 3, 0xFF gives 0xFE).
base::NdArray<uint8_t> map_bit_not(base::NdView<uint8_t> input);

// Each value held within [lower, upper]; a NaN passes. Bounds out of order (or a NaN bound)
// stop, unless the array has no elements.
base::NdArray<double> map_clip(base::NdView<double> input, double lower, double upper);

}  // namespace npu_executor_common
