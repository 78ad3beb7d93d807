// Pad-value bit patterns, derived from the host scalar that stores the kind: its width, how
// the zero point is stored in it, its smallest value, and which raw bits it accepts.
#include <fmt/format.h>

#include <limits>
#include <string>
#include <type_traits>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_ir_common {

namespace {

template <class T>
constexpr bool is_narrow_int = false;
template <class Traits>
constexpr bool is_narrow_int<NarrowInt<Traits>> = true;

// std::is_integral_v is false for class types, so the NarrowInt scalars have to be added by hand.
template <class T>
constexpr bool is_signed_integer = (std::is_integral_v<T> && std::is_signed_v<T>) || is_narrow_int<T>;

// Bits of the signed value range: 4 for i4, 5 for i5, the full width otherwise.
template <class T>
constexpr unsigned value_bits() {
  if constexpr (is_narrow_int<T>) {
    return T::kBits;
  } else {
    return sizeof(T) * 8;
  }
}

// The two's-complement bits of `value` in the host scalar's width.
template <class T>
uint64_t integer_bits(int64_t value) {
  constexpr unsigned bits = sizeof(T) * 8;
  const auto pattern = static_cast<uint64_t>(value);
  // The conversion to 64 bits sign-extends, so a negative value fills the upper bits and must be
  // cut to the host width: -3 in one byte becomes 0xFD. The 64-bit case is split off because
  // shifting by the full width is undefined.
  return bits == 64 ? pattern : pattern & ((uint64_t{1} << bits) - 1);
}

template <class T>
int64_t host_value(T value) {
  if constexpr (is_narrow_int<T>) {
    return value.value();
  } else {
    return value;
  }
}

// The zero point stored in T; a zero point that T cannot hold stops the operation.
template <class T>
uint64_t zero_pattern(int32_t zero_point) {
  if constexpr (FloatHostScalar<T> || std::is_same_v<T, bool>) {
    return 0;  // plain kinds: the zero point is 0
  } else if constexpr (std::is_same_v<T, di4>) {
    // One DoubleInt4 element holds two codes, so both halves get the zero point.
    const i4 half = i4::try_from_i32(zero_point).value();
    return di4(half, half).bits();
  } else if constexpr (is_narrow_int<T>) {
    // The result fills the host scalar, not just the value bits: zero point -3 in a one-byte i4
    // gives 0xFD. pad_word later cuts it to 4 bits.
    return integer_bits<T>(T::try_from_i32(zero_point).value().value());
  } else {
    // A checked conversion, since a plain cast would turn zero point -1 into 255 for an unsigned
    // byte and pad with the wrong value.
    const std::optional<T> stored = base::checked_cast<T>(zero_point);
    if (!stored) base::panic_unwrap_err("TryFromIntError(())");
    return integer_bits<T>(*stored);
  }
}

// Minus infinity where the format has one, else its smallest value.
template <class T>
uint64_t min_pattern() {
  if constexpr (FloatHostScalar<T>) {
    return float_host_bits<T>(-std::numeric_limits<float>::infinity());
  } else if constexpr (std::is_same_v<T, di4>) {
    return di4::MIN.bits();
  } else if constexpr (is_narrow_int<T>) {
    return integer_bits<T>(T::kMin);
  } else if constexpr (std::is_same_v<T, bool>) {
    return 0;
  } else {
    return integer_bits<T>(std::numeric_limits<T>::min());
  }
}

[[noreturn]] void panic_custom_range(std::string_view check) { base::panic_assertion_failed(check); }

// The raw bits as T stores them, after the range checks of T.
template <class T>
uint64_t custom_pattern(uint64_t bits) {
  constexpr unsigned width = sizeof(T) * 8;
  if constexpr (std::is_same_v<T, bool>) {
    // Just 0 and 1 pass, the two values a bool can hold.
    if (bits >> 1 != 0) panic_custom_range("bits >> 1 == 0");
    return bits;
  } else if constexpr (width == 64) {
    return bits;
  } else if constexpr (is_signed_integer<T> && !std::is_same_v<T, i9>) {
    constexpr unsigned n = value_bits<T>();
    // Accepts a value written either zero-extended or sign-extended to 64 bits. With n = 4, 0xD
    // passes the first test, and -3 as a full 64-bit pattern passes the second, because its
    // complement 2 shifted by 3 is 0. A byte-wide 0xFD fails both and stops, as does -11, whose
    // complement 10 leaves a 1 after the shift.
    if (bits >> n != 0 && ~bits >> (n - 1) != 0) panic_custom_range("bits >> n == 0 || !bits >> (n - 1) == 0");
    if constexpr (is_narrow_int<T>) {
      return integer_bits<T>(T(static_cast<typename T::Storage>(bits)).value());
    } else {
      return integer_bits<T>(static_cast<int64_t>(bits));
    }
  } else {
    // Unsigned, floating-point and i9 scalars take no sign-extended form: bits above the host
    // width must be clear, so a 2-byte scalar refuses 0x10000.
    if (bits >> width != 0) panic_custom_range(fmt::format("bits >> {} == 0", width));
    if constexpr (std::is_same_v<T, i9>) return integer_bits<T>(i9(static_cast<int16_t>(bits)).value());
    return bits;
  }
}

}  // namespace

uint64_t ElementType::pad_bits(const PadValue& pad, unsigned width) const {
  return visit_element_type(kind_, [&]<class T>(std::type_identity<T>) -> uint64_t {
    // The width is that of the host scalar in bytes, not of the packed element, so a 4-bit kind is
    // asked for as 1 byte.
    if (sizeof(T) != width) base::panic(fmt::format("element type({}) should be {}B", *this, width));
    return std::visit(
        [&](const auto& variant) -> uint64_t {
          using V = std::decay_t<decltype(variant)>;
          if constexpr (std::is_same_v<V, PadZero>) {
            // With several parameters, the zero point of the first one pads the whole tensor. A
            // quantized type without parameters has none to offer and stops.
            const std::vector<int32_t> zero_points = this->zero_points();
            if (zero_points.empty()) base::panic_index_out_of_bounds("0", "0");
            return zero_pattern<T>(zero_points.front());
          } else if constexpr (std::is_same_v<V, PadMin>) {
            return min_pattern<T>();
          } else {
            return custom_pattern<T>(variant.bits);
          }
        },
        base::reflect::as_variant(pad));
  });
}

uint8_t ElementType::pad_bits_1b(const PadValue& pad) const { return static_cast<uint8_t>(pad_bits(pad, 1)); }
uint16_t ElementType::pad_bits_2b(const PadValue& pad) const { return static_cast<uint16_t>(pad_bits(pad, 2)); }
uint32_t ElementType::pad_bits_4b(const PadValue& pad) const { return static_cast<uint32_t>(pad_bits(pad, 4)); }
uint64_t ElementType::pad_bits_8b(const PadValue& pad) const { return pad_bits(pad, 8); }

// Fills a word by repeating the element: an Int8 pattern 0xFD gives 0xFDFDFDFD, while the same
// pattern for Int4 is cut to 0xD and gives 0xDDDDDDDD.
uint32_t ElementType::pad_word(const PadValue& pad) const {
  const bool narrower_than_host =
      is_packed_int4(kind_) || kind_ == ElementKind::RawInt5 || kind_ == ElementKind::RawInt9;
  // The conditional keeps size_in_bytes from being called for a packed kind, where it would stop.
  const uint64_t pattern = pad_bits(pad, narrower_than_host ? 1 : static_cast<unsigned>(size_in_bytes()));
  const uint64_t element_bits = is_packed_int4(kind_) ? 4 : size_in_bytes() * 8;
  if (element_bits >= 32) return static_cast<uint32_t>(pattern);
  // Clears the sign extension above the element; otherwise those bits would be ORed into the
  // neighbouring elements.
  const uint64_t element = pattern & ((uint64_t{1} << element_bits) - 1);
  uint32_t word = 0;
  for (uint64_t shift = 0; shift < 32; shift += element_bits) word |= static_cast<uint32_t>(element << shift);
  return word;
}

base::Result<PadValue, base::Report> ElementType::nan_pad_value() const {
  return visit_element_type(kind_, [&]<class T>(std::type_identity<T>) -> base::Result<PadValue, base::Report> {
    if constexpr (std::is_same_v<T, double>) {
      base::panic_todo();
    } else if constexpr (FloatHostScalar<T>) {
      // The NaN starts as a float and is converted to the bits of T, so the Custom value belongs
      // to this kind's format and should be used with the same kind.
      return PadValue(PadCustom{float_host_bits<T>(std::numeric_limits<float>::quiet_NaN())});
    } else {
      // Asking for NaN on an integer or Bool kind is an ordinary error for the caller to handle,
      // not a stop.
      return base::unexpected(base::Report("NAN pad value for float type is supported only"));
    }
  });
}

}  // namespace npu_ir_common
