// Scalar quantization: a real value v and a stored integer q are linked by a scale s (f64)
// and a zero point z (i32) as v = (q - z) x s.
//   quantize    q = clamp(saturate_i32(round(v / s)) +sat z) to the stored type's range;
//               +infinity gives the top of the range, -infinity the bottom, NaN the zero
//               point (clamped); round is half away from zero.
//   dequantize  (q - z) times s, the difference exact (for u8 checked to fit 32 bits).
// Both stop with "abnormal scale: {}" for a scale that is 0, infinite or NaN; negative and
// subnormal scales pass.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/arith.h"
#include "npu-ir-common/element/scalar_narrow_int.h"

namespace npu_ir_common {

// Finite and not zero, of either sign, normal or subnormal.
inline bool is_normal_scale(double scale) { return std::isfinite(scale) && scale != 0.0; }

// Stops with "abnormal scale: {}" unless the scale is normal.
[[noreturn]] void panic_abnormal_scale(double scale);

inline void check_scale(double scale) {
  if (!is_normal_scale(scale)) [[unlikely]]
    panic_abnormal_scale(scale);
}

namespace quantize_detail {

template <class T>
struct Stored;  // the range and the representation of a stored integer type

template <class T>
  requires std::is_integral_v<T>
struct Stored<T> {
  static constexpr int32_t kMin = static_cast<int32_t>(std::numeric_limits<T>::min());
  static constexpr int32_t kMax = static_cast<int32_t>(std::numeric_limits<T>::max());
  static constexpr int32_t to_i32(T q) { return q; }
  static constexpr T from_i32(int32_t n) { return static_cast<T>(n); }
};

template <class Traits>
struct Stored<NarrowInt<Traits>> {
  using T = NarrowInt<Traits>;
  static constexpr int32_t kMin = T::kMin;
  static constexpr int32_t kMax = T::kMax;
  static constexpr int32_t to_i32(T q) { return q.value(); }
  static constexpr T from_i32(int32_t n) { return T(static_cast<typename T::Storage>(n)); }
};

}  // namespace quantize_detail

// The stored integer types of quantization.
template <class T>
concept QuantizedStorage =
    std::same_as<T, i4> || std::same_as<T, i5> || std::same_as<T, i9> || std::same_as<T, int8_t> ||
    std::same_as<T, uint8_t> || std::same_as<T, int16_t> || std::same_as<T, int32_t>;

// Quantize for a scale the caller has already checked.
template <QuantizedStorage T>
inline T quantize_prechecked(double value, int32_t zero_point, double scale) {
  using S = quantize_detail::Stored<T>;
  if (value >= std::numeric_limits<double>::infinity()) return S::from_i32(S::kMax);
  if (value <= -std::numeric_limits<double>::infinity()) return S::from_i32(S::kMin);
  const int32_t rounded = base::saturating_cast<int32_t>(std::round(value / scale));
  const int32_t shifted = base::saturating_add(zero_point, rounded);
  return S::from_i32(std::clamp(shifted, S::kMin, S::kMax));
}

template <QuantizedStorage T>
inline T quantize_value(double value, int32_t zero_point, double scale) {
  check_scale(scale);
  return quantize_prechecked<T>(value, zero_point, scale);
}

// q - z in 32-bit arithmetic: checked for u8 (an overflow stops the operation), wrapping for
// the signed types.
template <QuantizedStorage T>
inline int32_t offset_from_zero_point(T stored, int32_t zero_point) {
  const int32_t q = quantize_detail::Stored<T>::to_i32(stored);
  if constexpr (std::is_same_v<T, uint8_t>) {
    return base::strict_sub(q, zero_point);
  } else {
    return base::wrapping_sub(q, zero_point);
  }
}

// The difference is taken in 64 bits: a zero point far below the stored values (an Int32
// range starting at 0 has the zero point -2^31) leaves it beyond 32 bits.
template <QuantizedStorage T>
inline double dequantize_prechecked(T stored, int32_t zero_point, double scale) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return scale * static_cast<double>(offset_from_zero_point(stored, zero_point));
  } else {
    const int64_t q = quantize_detail::Stored<T>::to_i32(stored);
    return scale * static_cast<double>(q - int64_t{zero_point});
  }
}

template <QuantizedStorage T>
inline double dequantize_value(T stored, int32_t zero_point, double scale) {
  check_scale(scale);
  return dequantize_prechecked(stored, zero_point, scale);
}

inline i4 quantize_i4(double v, int32_t z, double s) { return quantize_value<i4>(v, z, s); }
inline int8_t quantize_i8(double v, int32_t z, double s) { return quantize_value<int8_t>(v, z, s); }
inline uint8_t quantize_u8(double v, int32_t z, double s) { return quantize_value<uint8_t>(v, z, s); }
inline int16_t quantize_i16(double v, int32_t z, double s) { return quantize_value<int16_t>(v, z, s); }
inline int32_t quantize_i32(double v, int32_t z, double s) { return quantize_value<int32_t>(v, z, s); }

// Half away from zero, saturated to the i64 range; NaN gives 0.
inline int64_t round_to_i64(double value) { return base::saturating_cast<int64_t>(std::round(value)); }
// Zero point and scale play no part.
inline int64_t quantize_i64(double value, int32_t, double) { return round_to_i64(value); }

inline double dequantize_i4(i4 q, int32_t z, double s) { return dequantize_value(q, z, s); }
inline double dequantize_i5(i5 q, int32_t z, double s) { return dequantize_value(q, z, s); }
inline double dequantize_i8(int8_t q, int32_t z, double s) { return dequantize_value(q, z, s); }
inline double dequantize_u8(uint8_t q, int32_t z, double s) { return dequantize_value(q, z, s); }
inline double dequantize_i9(i9 q, int32_t z, double s) { return dequantize_value(q, z, s); }
inline double dequantize_i16(int16_t q, int32_t z, double s) { return dequantize_value(q, z, s); }
inline double dequantize_i32(int32_t q, int32_t z, double s) { return dequantize_value(q, z, s); }

}  // namespace npu_ir_common
