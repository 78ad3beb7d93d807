// Integer arithmetic with explicit overflow behaviour:
//   checked_*     std::nullopt on overflow, on a zero divisor and on MIN / -1;
//   wrapping_*    modulo 2^bits, computed without signed-overflow undefined behaviour;
//   saturating_*  clamped to the type's range;
//   strict_*      a `Panic` with the system's overflow text, for overflow that breaks an
//                 invariant.
// Plus exact integer-to-integer conversion and the saturating float-to-integer cast.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/panic.h"
#include "base/type_traits.h"

namespace base {

namespace arith_detail {

template <NumericInteger T>
constexpr bool is_negative(T value) {
  if constexpr (std::is_signed_v<T>) {
    return value < 0;
  } else {
    return false;
  }
}

// MIN / -1 and MIN % -1: the quotient does not fit.
template <NumericInteger T>
constexpr bool division_overflows(T dividend, T divisor) {
  if constexpr (std::is_signed_v<T>) {
    return dividend == std::numeric_limits<T>::min() && divisor == T(-1);
  } else {
    return false;
  }
}

template <NumericInteger T>
constexpr std::uint32_t bit_width = std::numeric_limits<std::make_unsigned_t<T>>::digits;

}  // namespace arith_detail

// --- checked -------------------------------------------------------------------------------

template <NumericInteger T>
constexpr std::optional<T> checked_add(T a, T b) {
  T result{};
  if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
  return result;
}

template <NumericInteger T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T result{};
  if (__builtin_sub_overflow(a, b, &result)) return std::nullopt;
  return result;
}

template <NumericInteger T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T result{};
  if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
  return result;
}

template <NumericInteger T>
constexpr std::optional<T> checked_div(T a, T b) {
  if (b == 0 || arith_detail::division_overflows(a, b)) return std::nullopt;
  return static_cast<T>(a / b);
}

template <NumericInteger T>
constexpr std::optional<T> checked_rem(T a, T b) {
  if (b == 0 || arith_detail::division_overflows(a, b)) return std::nullopt;
  return static_cast<T>(a % b);
}

// Unsigned values other than zero have no negation.
template <NumericInteger T>
constexpr std::optional<T> checked_neg(T a) {
  return checked_sub(T{0}, a);
}

// std::nullopt when the shift is not below the bit width; bits shifted out are dropped.
template <NumericInteger T>
constexpr std::optional<T> checked_shl(T a, std::uint32_t shift) {
  if (shift >= arith_detail::bit_width<T>) return std::nullopt;
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) << shift);
}

// Arithmetic (sign-filling) for signed types.
template <NumericInteger T>
constexpr std::optional<T> checked_shr(T a, std::uint32_t shift) {
  if (shift >= arith_detail::bit_width<T>) return std::nullopt;
  return static_cast<T>(a >> shift);
}

// --- wrapping ------------------------------------------------------------------------------

template <NumericInteger T>
constexpr T wrapping_add(T a, T b) {
  T result{};
  (void)__builtin_add_overflow(a, b, &result);
  return result;
}

template <NumericInteger T>
constexpr T wrapping_sub(T a, T b) {
  T result{};
  (void)__builtin_sub_overflow(a, b, &result);
  return result;
}

template <NumericInteger T>
constexpr T wrapping_mul(T a, T b) {
  T result{};
  (void)__builtin_mul_overflow(a, b, &result);
  return result;
}

template <NumericInteger T>
constexpr T wrapping_neg(T a) {
  return wrapping_sub(T{0}, a);
}

// --- saturating ----------------------------------------------------------------------------

template <NumericInteger T>
constexpr T saturating_add(T a, T b) {
  if (auto sum = checked_add(a, b)) return *sum;
  return arith_detail::is_negative(b) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

template <NumericInteger T>
constexpr T saturating_sub(T a, T b) {
  if (auto difference = checked_sub(a, b)) return *difference;
  return arith_detail::is_negative(b) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <NumericInteger T>
constexpr T saturating_mul(T a, T b) {
  if (auto product = checked_mul(a, b)) return *product;
  return arith_detail::is_negative(a) != arith_detail::is_negative(b) ? std::numeric_limits<T>::min()
                                                                      : std::numeric_limits<T>::max();
}

// --- strict (panicking) --------------------------------------------------------------------

template <NumericInteger T>
constexpr T strict_add(T a, T b) {
  if (auto sum = checked_add(a, b)) return *sum;
  panic_overflow("add");
}

template <NumericInteger T>
constexpr T strict_sub(T a, T b) {
  if (auto difference = checked_sub(a, b)) return *difference;
  panic_overflow("subtract");
}

template <NumericInteger T>
constexpr T strict_mul(T a, T b) {
  if (auto product = checked_mul(a, b)) return *product;
  panic_overflow("multiply");
}

template <NumericInteger T>
constexpr T strict_neg(T a) {
  if (auto negation = checked_neg(a)) return *negation;
  panic_overflow("negate");
}

template <NumericInteger T>
constexpr T strict_div(T a, T b) {
  if (b == 0) panic_divide_by_zero();
  if (arith_detail::division_overflows(a, b)) panic_overflow("divide");
  return static_cast<T>(a / b);
}

template <NumericInteger T>
constexpr T strict_rem(T a, T b) {
  if (b == 0) panic_remainder_by_zero();
  if (arith_detail::division_overflows(a, b)) panic_overflow("calculate the remainder");
  return static_cast<T>(a % b);
}

// --- rounding-up division ------------------------------------------------------------------

template <std::unsigned_integral T>
  requires NumericInteger<T>
constexpr std::optional<T> checked_div_ceil(T a, T b) {
  if (b == 0) return std::nullopt;
  return static_cast<T>(a / b + (a % b != 0 ? 1 : 0));
}

template <std::unsigned_integral T>
  requires NumericInteger<T>
constexpr T div_ceil(T a, T b) {
  if (auto quotient = checked_div_ceil(a, b)) return *quotient;
  panic_divide_by_zero();
}

// --- conversions ---------------------------------------------------------------------------

// The value itself when `To` can hold it, across any mix of widths and signedness.
template <NumericInteger To, NumericInteger From>
constexpr std::optional<To> checked_cast(From value) {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

// Truncates toward zero and clamps to the integer's range; NaN gives 0.
template <NumericInteger Int, std::floating_point Float>
constexpr Int saturating_cast(Float value) {
  using Limits = std::numeric_limits<Int>;
  // Both bounds are zero or a power of two, hence exact in every float type, while
  // Limits::max() itself would round up to `upper` (2^63 for a 64-bit signed integer).
  constexpr Float lower = static_cast<Float>(Limits::min());
  constexpr Float upper = static_cast<Float>(Limits::max() / 2 + 1) * 2;
  if (value != value) return 0;
  if (value <= lower) return Limits::min();
  if (value >= upper) return Limits::max();
  return static_cast<Int>(value);
}

}  // namespace base
