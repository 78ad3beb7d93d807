// The element functions of the binary kernels: small structs called on storage values (the
// bits of bf16 and the 8-bit floats, the stored integers of the narrow and quantized integer
// kinds). Integer arithmetic wraps unless a function says it saturates or widens; float
// arithmetic is IEEE in the precision named, one rounding per operation. The functions are
// written without branches where they can be, so that the kernels' runs vectorise.
//
// The two-kind kernels (maximum and minimum, the bit operations, the comparisons) have one
// function per kind, `kOp` naming it.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/arith.h"
#include "npu-alu/fixed_point.h"
#include "npu-alu/quantized_elementwise.h"
#include "npu-executor-common/elementwise/bf16_rules.h"
#include "npu-executor-common/elementwise/binary_op.h"

namespace npu_executor_common::elements {

// --- integers --------------------------------------------------------------------------------

// The unsigned word the wrapping arithmetic of T runs in; its low bits are T's.
template <std::integral T>
using WrapWord = std::conditional_t<(sizeof(T) <= 4), uint32_t, uint64_t>;

struct WrappingAdd {
  template <std::integral T>
  T operator()(T a, T b) const {
    return static_cast<T>(static_cast<WrapWord<T>>(a) + static_cast<WrapWord<T>>(b));
  }
};

struct WrappingSub {
  template <std::integral T>
  T operator()(T a, T b) const {
    return static_cast<T>(static_cast<WrapWord<T>>(a) - static_cast<WrapWord<T>>(b));
  }
};

struct WrappingMul {
  template <std::integral T>
  T operator()(T a, T b) const {
    return static_cast<T>(static_cast<WrapWord<T>>(a) * static_cast<WrapWord<T>>(b));
  }
};

// The exact i32 product of two sign-extended 8- or 16-bit integers.
struct WideningMul {
  template <std::signed_integral T>
    requires(sizeof(T) <= 2)
  int32_t operator()(T a, T b) const {
    return int32_t{a} * int32_t{b};
  }
};

// The exact difference of two i8, stored as the 16-bit word of an i9.
struct WideningSub {
  int16_t operator()(int8_t a, int8_t b) const { return static_cast<int16_t>(a - b); }
};

// i32 sums and differences held at the ends of the range: an overflow is a result whose sign
// differs from what both operands of the sum (or the minuend of the difference) allow.
struct SaturatingAdd {
  int32_t operator()(int32_t a, int32_t b) const {
    const auto ua = static_cast<uint32_t>(a);
    const auto ub = static_cast<uint32_t>(b);
    const uint32_t sum = ua + ub;
    const bool overflow = (((ua ^ sum) & (ub ^ sum)) >> 31) != 0;
    return static_cast<int32_t>(overflow ? (ua >> 31) + 0x7FFFFFFFU : sum);
  }
};

struct SaturatingSub {
  int32_t operator()(int32_t a, int32_t b) const {
    const auto ua = static_cast<uint32_t>(a);
    const auto ub = static_cast<uint32_t>(b);
    const uint32_t difference = ua - ub;
    const bool overflow = (((ua ^ ub) & (ua ^ difference)) >> 31) != 0;
    return static_cast<int32_t>(overflow ? (ua >> 31) + 0x7FFFFFFFU : difference);
  }
};

// --- floats ----------------------------------------------------------------------------------

struct Plus {
  template <std::floating_point T>
  T operator()(T a, T b) const {
    return a + b;
  }
};
struct Minus {
  template <std::floating_point T>
  T operator()(T a, T b) const {
    return a - b;
  }
};
struct Times {
  template <std::floating_point T>
  T operator()(T a, T b) const {
    return a * b;
  }
};
struct Divided {
  template <std::floating_point T>
  T operator()(T a, T b) const {
    return a / b;
  }
};

// bf16 operands widened quietly, the operation in f32, the result narrowed to nearest even.
template <class Op>
struct Bf16Arithmetic {
  uint16_t operator()(uint16_t a, uint16_t b) const {
    return f32_to_bf16_nearest_even(Op{}(bf16_to_f32_quiet(a), bf16_to_f32_quiet(b)));
  }
};

// The f32 result narrowed to bf16 to nearest even: rounded twice.
template <class Op>
struct NarrowedToBf16 {
  uint16_t operator()(float a, float b) const { return f32_to_bf16_nearest_even(Op{}(a, b)); }
};

// The f32 product of two bf16 widened with flushing; it is not narrowed.
inline float multiply_bf16_to_f32(uint16_t a, uint16_t b) { return bf16_to_f32_flushing(a) * bf16_to_f32_flushing(b); }

struct FlushedBf16Product {
  float operator()(uint16_t a, uint16_t b) const { return multiply_bf16_to_f32(a, b); }
};

// The f32 product of two 8-bit floats decoded exactly; it never rounds.
template <float (*Decode)(uint8_t)>
struct Fp8Product {
  float operator()(uint8_t a, uint8_t b) const { return Decode(a) * Decode(b); }
};

// --- quantized Add and Sub -------------------------------------------------------------------

// The fixed-point sum of two quantized 8-bit values, the larger-scale operand first, in the
// output's quantization: both brought to one scale with `left_shift` bits of headroom (the
// first needs no multiplier, its factor is 1/2), summed and requantized. The operator is in the
// multipliers' signs. 32-bit arithmetic wraps throughout. The terms of the two operands are
// apart, so that they can be computed once per operand value.
inline int32_t shifted_left(int32_t value, int shift) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) << shift);
}

inline int32_t requantized_first_term(int32_t first, const npu_alu::AddSubParams& p) {
  return shifted_left(base::wrapping_sub(first, p.first_zero_point), p.left_shift - 1);
}

inline int32_t requantized_second_term(int32_t second, const npu_alu::AddSubParams& p) {
  return npu_alu::multiply_by_quantized_multiplier(
      shifted_left(base::wrapping_sub(second, p.second_zero_point), p.left_shift), p.second_multiplier, p.second_shift);
}

inline int32_t requantized_output(int32_t sum_of_terms, const npu_alu::AddSubParams& p) {
  return base::wrapping_add(
      npu_alu::multiply_by_quantized_multiplier(sum_of_terms, p.output_multiplier, p.output_shift),
      p.output_zero_point);
}

inline int32_t requantized_sum(int32_t first, int32_t second, const npu_alu::AddSubParams& p) {
  return requantized_output(base::wrapping_add(requantized_first_term(first, p), requantized_second_term(second, p)),
                            p);
}

// An i32 result held within Out's range (an i32 result is stored as it is).
template <class Out>
Out clamped_to(int32_t value) {
  if constexpr (std::is_same_v<Out, int32_t>) {
    return value;
  } else {
    return static_cast<Out>(
        std::clamp<int32_t>(value, std::numeric_limits<Out>::min(), std::numeric_limits<Out>::max()));
  }
}

template <class Out>
struct RequantizedSum {
  npu_alu::AddSubParams params;

  template <std::integral In>
  Out operator()(In first, In second) const {
    return clamped_to<Out>(requantized_sum(first, second, params));
  }
};

// --- maximum and minimum ---------------------------------------------------------------------

// A NaN on the left is the result, else a NaN on the right; otherwise the strictly greater (or
// smaller) left operand, else the right one, so that +0 against -0 gives the right operand.
// The chosen operand is returned bit for bit.
template <BinaryOp Kind>
struct FloatMaxMin {
  static constexpr BinaryOp kOp = Kind;

  template <std::floating_point T>
  T operator()(T l, T r) const {
    const bool left = (Kind == BinaryOp::Max ? l > r : l < r) || l != l;
    return left ? l : r;
  }
};

// The order of a 16-bit float pattern's value among the non-NaN values: its magnitude,
// negated when the sign is set, so that both zeros are 0.
inline int32_t half_order(uint16_t bits) {
  const int32_t magnitude = bits & 0x7FFF;
  return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

// A NaN: a magnitude above the infinity's, 0x7F80 for bf16 and 0x7C00 for f16.
template <uint16_t Infinity>
bool is_half_nan(uint16_t bits) {
  return (bits & 0x7FFF) > Infinity;
}

// FloatMaxMin on bf16 patterns, compared without widening.
template <BinaryOp Kind>
struct Bf16MaxMin {
  static constexpr BinaryOp kOp = Kind;

  uint16_t operator()(uint16_t l, uint16_t r) const {
    const int32_t left_order = half_order(l);
    const int32_t right_order = half_order(r);
    const bool ordered = Kind == BinaryOp::Max ? left_order > right_order : left_order < right_order;
    const bool left = is_half_nan<0x7F80>(l) | (!is_half_nan<0x7F80>(r) & ordered);
    return left ? l : r;
  }
};

template <BinaryOp Kind>
struct SignedMaxMin {
  static constexpr BinaryOp kOp = Kind;

  template <std::signed_integral T>
  T operator()(T l, T r) const {
    return (Kind == BinaryOp::Max ? l > r : l < r) ? l : r;
  }
};

// --- bit operations --------------------------------------------------------------------------

// On whole words of any width, and on bool bytes.
template <BinaryOp Kind>
struct BitAndOr {
  static constexpr BinaryOp kOp = Kind;

  template <class T>
  T operator()(T l, T r) const {
    return static_cast<T>(Kind == BinaryOp::BitAnd ? l & r : l | r);
  }
};

// --- comparisons -----------------------------------------------------------------------------

// Ordered IEEE comparisons of floats, signed or unsigned ones of integers, and false before
// true for bool.
template <BinaryOp Kind>
struct Compare {
  static constexpr BinaryOp kOp = Kind;

  template <class T>
  bool operator()(T l, T r) const {
    return Kind == BinaryOp::LessThanOrEqual ? l <= r : l == r;
  }
};

// Compare on 16-bit float patterns without widening; a NaN makes both kinds false. The three
// tests are of one type and joined bitwise, so that runs vectorise.
template <BinaryOp Kind, uint16_t Infinity>
struct HalfCompare {
  static constexpr BinaryOp kOp = Kind;

  bool operator()(uint16_t l, uint16_t r) const {
    const int32_t left_order = half_order(l);
    const int32_t right_order = half_order(r);
    const bool holds = Kind == BinaryOp::LessThanOrEqual ? left_order <= right_order : left_order == right_order;
    return holds & ((l & 0x7FFF) <= Infinity) & ((r & 0x7FFF) <= Infinity);
  }
};

}  // namespace npu_executor_common::elements
