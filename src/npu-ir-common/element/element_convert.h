// Conversions of typed tensor data to and from the neutral arrays of the host kernels:
//   to_dequantized_array    every element as the f64 it stands for (quantized kinds through
//                           their per-element quantization parameter)
//   to_accumulation_array   q - zero point as i32, for the kinds that accumulate in Int32, and
//                           0 or 1 for Bool
//   from_dequantized_array  f64 values stored as the element type, quantizing where it is
//                           quantized
// The caller picks the host scalar T that serves the element type (element_host_type.h) and
// dispatches once per call; T must serve `type` in that direction, and a kind that has no
// conversion in that direction is a broken invariant of the caller (it rejects such kinds
// before). The bodies are instantiated once per host type of the concepts below, in
// element_convert.cpp; nothing else compiles them. Failures of the quantization rules (an infinite zero point, an Int32
// range without 0, an abnormal scale, a u8 difference beyond i32) stop the call; the returned error comes from laying
// the quantization over the shape (invalid axes, too few parameters).
#pragma once

#include <concepts>
#include <cstdint>

#include "base/ndarray.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/element/scalar_narrow_int.h"

namespace npu_ir_common {

template <class T, class... Ts>
concept OneOf = (std::same_as<T, Ts> || ...);

// The host scalars of the quantized kinds (the 4-bit kinds in their decoded form).
template <class T>
concept QuantizedHost = OneOf<T, uint8_t, int8_t, int32_t, i4>;

template <class T>
concept DequantizableHost = QuantizedHost<T> || OneOf<T, float, bf16, f16, f8_e4, f8_e5, double, bool, int64_t>;

template <class T>
concept AccumulableHost = QuantizedHost<T> || std::same_as<T, bool>;

template <class T>
concept StorableHost = QuantizedHost<T> || OneOf<T, float, bf16, f16, f8_e4, f8_e5, double, bool>;

template <DequantizableHost T>
base::Result<base::NdArray<double>, base::Report> to_dequantized_array(const base::NdView<T>& values,
                                                                       const ElementType& type);

template <AccumulableHost T>
base::Result<base::NdArray<int32_t>, base::Report> to_accumulation_array(const base::NdView<T>& values,
                                                                         const ElementType& type);

template <StorableHost T>
base::Result<base::NdArray<T>, base::Report> from_dequantized_array(const base::NdView<double>& values,
                                                                    const ElementType& type);

}  // namespace npu_ir_common
