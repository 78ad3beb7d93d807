// Rounding a binary float onto a narrower binary float format, to nearest with ties to the
// even code, on the exact value. Shared by the 8-bit and 16-bit float encoders; branch-free,
// so that conversion loops over tensors stay free of mispredictions.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <type_traits>

namespace npu_ir_common::narrow_float_detail {

// The code of the rounded magnitude, given the bits of a non-negative, non-NaN source float
// with `SourceMantissa` mantissa bits. The target has `TargetMantissa` mantissa bits, and its
// smallest normal value has the source exponent field `NormalExponent`. The code may pass the
// target's largest finite code (a carry into the next binade, or any larger input); the
// caller saturates.
template <std::unsigned_integral UInt, int SourceMantissa, int TargetMantissa, UInt NormalExponent>
constexpr UInt round_to_narrow_code(UInt magnitude) {
  using Float = std::conditional_t<sizeof(UInt) == 4, float, double>;
  constexpr int dropped = SourceMantissa - TargetMantissa;
  // Normal targets: adding just under half a unit of the kept bits, plus the lowest kept bit,
  // carries exactly when the dropped bits round up. Then the exponent is rebased.
  constexpr UInt rebias = (NormalExponent - 1) << TargetMantissa;
  const UInt kept_lowest = (magnitude >> dropped) & 1;
  const UInt normal = ((magnitude + ((UInt{1} << (dropped - 1)) - 1) + kept_lowest) >> dropped) - rebias;
  // Subnormal targets: a sum with the power of two whose unit in the last place is the
  // target's smallest subnormal is rounded to nearest even by the floating-point adder; its
  // low bits are then the code.
  constexpr UInt magic = (NormalExponent - TargetMantissa + SourceMantissa) << SourceMantissa;
  const UInt subnormal =
      std::bit_cast<UInt>(static_cast<Float>(std::bit_cast<Float>(magnitude) + std::bit_cast<Float>(magic))) - magic;
  // A mask, not a conditional, so that compilers do not branch on the data.
  const UInt take_subnormal = UInt{0} - static_cast<UInt>(magnitude < (NormalExponent << SourceMantissa));
  return (subnormal & take_subnormal) | (normal & ~take_subnormal);
}

}  // namespace npu_ir_common::narrow_float_detail
