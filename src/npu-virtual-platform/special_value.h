// The special-value side of the floating-point MAC tree. The tree's adders work in plain
// fixed point and know nothing of zeros, infinities and NaNs; beside them every element
// is classified, every product and group gets a class by fixed rules, and the class of a
// group decides whether its output is the computed word or a fixed special word.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/reflect.h"

namespace npu_virtual_platform {

enum class SpecialClass : uint8_t { Zero = 0, Finite = 1, Infinity = 2, NaN = 3 };
VL_ENUM(SpecialClass, Zero, Finite, Infinity, NaN)

// One element, product or group: the class in bits 0-1, the sign in bit 31 (kept for every
// class, NaN included, although a NaN's sign never reaches an output).
struct SpecialValue {
  uint32_t word = 0;

  static constexpr uint32_t kSignBit = 0x80000000;

  static constexpr SpecialValue of(SpecialClass special_class, bool negative) {
    return {(negative ? kSignBit : 0) | static_cast<uint32_t>(special_class)};
  }
  constexpr SpecialClass special_class() const { return static_cast<SpecialClass>(word & 3); }
  constexpr bool negative() const { return (word & kSignBit) != 0; }

  // The f32 output of a group of this class: the sign alone for Zero, the computed word for
  // Finite, the signed infinity for Infinity, 0x7FC00000 for NaN.
  constexpr uint32_t output_word(uint32_t computed) const {
    switch (special_class()) {
      case SpecialClass::Zero: return word & kSignBit;
      case SpecialClass::Finite: return computed;
      case SpecialClass::Infinity: return (word & kSignBit) | 0x7F800000;
      case SpecialClass::NaN: return 0x7FC00000;
    }
    return computed;
  }

  friend constexpr bool operator==(const SpecialValue&, const SpecialValue&) = default;
};
VL_RECORD(SpecialValue, "SpecialValue", word)

// Classifiers, one per element format. Each keeps the element's sign bit.
// FP8 E4M3: NaN at 0x7F and 0xFF, zero at 0x00 and 0x80, no infinity; subnormals and
// exponent 15 with mantissa 0-6 are finite.
constexpr SpecialValue e4m3_special_value(uint16_t byte) {
  const bool negative = (byte & 0x80) != 0;
  const unsigned magnitude = byte & 0x7F;
  if (magnitude == 0x7F) return SpecialValue::of(SpecialClass::NaN, negative);
  return SpecialValue::of(magnitude == 0 ? SpecialClass::Zero : SpecialClass::Finite, negative);
}

// FP8 E5M2: exponent field 31 is infinity (mantissa 0) or NaN; exponent and mantissa 0 is zero.
constexpr SpecialValue e5m2_special_value(uint16_t byte) {
  const bool negative = (byte & 0x80) != 0;
  const unsigned exponent = (byte >> 2) & 0x1F;
  const unsigned mantissa = byte & 3;
  if (exponent == 31) return SpecialValue::of(mantissa == 0 ? SpecialClass::Infinity : SpecialClass::NaN, negative);
  return SpecialValue::of(exponent == 0 && mantissa == 0 ? SpecialClass::Zero : SpecialClass::Finite, negative);
}

// bf16: exponent field 0 is zero (subnormals included), 255 is infinity or NaN.
constexpr SpecialValue bf16_special_value(uint16_t value) {
  const bool negative = (value & 0x8000) != 0;
  const unsigned exponent = (value >> 7) & 0xFF;
  if (exponent == 0) return SpecialValue::of(SpecialClass::Zero, negative);
  if (exponent == 0xFF) {
    return SpecialValue::of((value & 0x7F) == 0 ? SpecialClass::Infinity : SpecialClass::NaN, negative);
  }
  return SpecialValue::of(SpecialClass::Finite, negative);
}

// A bf16-range value in f32 layout: only the two zeros are Zero (f32 subnormals are Finite).
constexpr SpecialValue custom_float_special_value(uint32_t word) {
  const bool negative = (word & 0x80000000) != 0;
  const uint32_t magnitude = word & 0x7FFFFFFF;
  if (magnitude > 0x7F800000) return SpecialValue::of(SpecialClass::NaN, negative);
  if (magnitude == 0x7F800000) return SpecialValue::of(SpecialClass::Infinity, negative);
  return SpecialValue::of(magnitude == 0 ? SpecialClass::Zero : SpecialClass::Finite, negative);
}

namespace special_value_detail {

// The sign of a product: the exclusive or of the factors' signs, or + where the table says so.
enum class ProductSign : uint8_t { Xor, Positive };

struct ProductRule {
  SpecialClass special_class;
  ProductSign sign;
};

using C = SpecialClass;
inline constexpr ProductSign X = ProductSign::Xor;
inline constexpr ProductSign P = ProductSign::Positive;

// Rows: the class of the lhs factor; columns: the class of the rhs factor (Zero, Finite,
// Infinity, NaN).
inline constexpr ProductRule kZeroWins[4][4] = {
    {{C::Zero, X}, {C::Zero, X}, {C::Zero, X}, {C::Zero, P}},
    {{C::Zero, X}, {C::Finite, X}, {C::Infinity, X}, {C::NaN, P}},
    {{C::Zero, X}, {C::Infinity, X}, {C::Infinity, X}, {C::NaN, P}},
    {{C::Zero, P}, {C::NaN, P}, {C::NaN, P}, {C::NaN, P}},
};
inline constexpr ProductRule kIeee[4][4] = {
    {{C::Zero, X}, {C::Zero, X}, {C::NaN, X}, {C::NaN, P}},
    {{C::Zero, X}, {C::Finite, X}, {C::Infinity, X}, {C::NaN, P}},
    {{C::NaN, X}, {C::Infinity, X}, {C::Infinity, X}, {C::NaN, P}},
    {{C::NaN, P}, {C::NaN, P}, {C::NaN, P}, {C::NaN, P}},
};

}  // namespace special_value_detail

// The class of a product from the classes of its factors. `ieee` selects IEEE 754 products
// (zero times infinity or NaN is NaN); otherwise a zero factor wins over everything.
constexpr SpecialValue product_special_value(SpecialValue lhs, SpecialValue rhs, bool ieee) {
  using namespace special_value_detail;
  const auto row = static_cast<size_t>(lhs.special_class());
  const auto column = static_cast<size_t>(rhs.special_class());
  const ProductRule rule = ieee ? kIeee[row][column] : kZeroWins[row][column];
  return SpecialValue::of(rule.special_class, rule.sign == ProductSign::Xor && lhs.negative() != rhs.negative());
}

// Two values of one group in a sum: NaN wins, then infinity (opposite infinities give NaN);
// two zeros stay zero (negative only when both are); anything else is Finite.
constexpr SpecialValue add_special_values(SpecialValue a, SpecialValue b) {
  const SpecialClass ca = a.special_class();
  const SpecialClass cb = b.special_class();
  if (ca == SpecialClass::NaN || cb == SpecialClass::NaN ||
      (ca == SpecialClass::Infinity && cb == SpecialClass::Infinity && a.negative() != b.negative())) {
    return SpecialValue::of(SpecialClass::NaN, false);
  }
  if (ca == SpecialClass::Infinity) return a;
  if (cb == SpecialClass::Infinity) return b;
  if (ca == SpecialClass::Zero && cb == SpecialClass::Zero) {
    return SpecialValue::of(SpecialClass::Zero, a.negative() && b.negative());
  }
  return SpecialValue::of(SpecialClass::Finite, false);
}

// Two values of one group in a contraction by maximum: NaN wins, anything else is Finite
// (the computed maximum is exact for zeros and infinities).
constexpr SpecialValue max_special_values(SpecialValue a, SpecialValue b) {
  if (a.special_class() == SpecialClass::NaN || b.special_class() == SpecialClass::NaN) {
    return SpecialValue::of(SpecialClass::NaN, false);
  }
  return SpecialValue::of(SpecialClass::Finite, a.negative() && b.negative());
}

// The classes of up to 64 products as bit masks, one bit per product.
struct SpecialMasks {
  uint64_t negative = 0;
  uint64_t zero = 0;
  uint64_t negative_zero = 0;
  uint64_t nan = 0;
  uint64_t positive_infinity = 0;
  uint64_t negative_infinity = 0;

  constexpr void add(size_t i, SpecialValue value) {
    const uint64_t bit = uint64_t{1} << i;
    const bool negative_value = value.negative();
    switch (value.special_class()) {
      case SpecialClass::Zero:
        zero |= bit;
        negative_zero |= negative_value ? bit : 0;
        break;
      case SpecialClass::Finite: break;
      case SpecialClass::Infinity: (negative_value ? negative_infinity : positive_infinity) |= bit; break;
      case SpecialClass::NaN: nan |= bit; break;
    }
    negative |= negative_value ? bit : 0;
  }
};

// Bit i of the result is set when any of bits i .. i + 2^shift - 1 is.
constexpr uint64_t any_in_group(uint64_t bits, unsigned shift) {
  for (unsigned level = 0; level < shift; ++level) bits |= bits >> (1U << level);
  return bits;
}

// The classes of groups of 2^shift products in a sum, each valid at its group's first bit.
// `shift` levels of the addition rule give, in any order: NaN when the group holds a NaN or
// infinities of both signs, else the infinity it holds, else Zero when all its products are
// (negative when all are), else Finite (with the product's sign for a group of one).
struct GroupSpecialMasks {
  uint64_t nan;
  uint64_t infinity;
  uint64_t negative_infinity;
  uint64_t zero;
  uint64_t negative_zero;
  uint64_t negative_finite;

  constexpr GroupSpecialMasks(const SpecialMasks& products, unsigned shift)
      : nan(any_in_group(products.nan, shift) |
            (any_in_group(products.positive_infinity, shift) & any_in_group(products.negative_infinity, shift))),
        infinity(any_in_group(products.positive_infinity | products.negative_infinity, shift)),
        negative_infinity(any_in_group(products.negative_infinity, shift)),
        zero(~any_in_group(~products.zero, shift)),
        negative_zero(~any_in_group(~products.negative_zero, shift)),
        negative_finite(shift == 0 ? products.negative : 0) {}

  constexpr SpecialValue at(size_t first) const {
    const auto set = [&](uint64_t bits) { return (bits >> first & 1) != 0; };
    if (set(nan)) return SpecialValue::of(SpecialClass::NaN, false);
    if (set(infinity)) return SpecialValue::of(SpecialClass::Infinity, set(negative_infinity));
    if (set(zero)) return SpecialValue::of(SpecialClass::Zero, set(negative_zero));
    return SpecialValue::of(SpecialClass::Finite, set(negative_finite));
  }
};

// The products whose class is Zero, one bit per product: the multiplier array forces them to
// 0 before they are aligned and added. Made with 64 bits; the pipeline cuts it to its
// product count.
struct ZeroProductMask {
  uint64_t bits = 0;
  size_t size = 64;

  constexpr bool test(size_t i) const { return i < size && (bits >> i & 1) != 0; }
  constexpr void set(size_t i) { bits |= uint64_t{1} << i; }
  constexpr ZeroProductMask resized(size_t new_size) const {
    return {new_size >= 64 ? bits : bits & ((uint64_t{1} << new_size) - 1), new_size};
  }
  friend constexpr bool operator==(const ZeroProductMask&, const ZeroProductMask&) = default;
};
VL_RECORD(ZeroProductMask, "ZeroProductMask", bits, size)

inline constexpr size_t kMaxProducts = 64;

// Up to 64 special values: per product (shift 0) or per group.
struct SpecialValues {
  std::array<SpecialValue, kMaxProducts> values{};
  size_t count = 0;

  std::span<const SpecialValue> view() const { return {values.data(), count}; }
};

// Reduces the first `count` values in `shift` levels of adjacent pairs (0, 1), (2, 3), ...
// with `combine`, leaving count >> shift values in front.
template <class Combine>
constexpr void reduce_pairwise(SpecialValues& values, unsigned shift, Combine combine) {
  for (unsigned level = 0; level < shift; ++level) {
    values.count >>= 1;
    for (size_t k = 0; k < values.count; ++k) {
      values.values[k] = combine(values.values[2 * k], values.values[2 * k + 1]);
    }
  }
}

}  // namespace npu_virtual_platform
