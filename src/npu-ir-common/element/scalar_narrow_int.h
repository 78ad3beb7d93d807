// Host scalars of the narrow integer element types: signed integers of 4, 5 and 9 bits held
// sign-extended in a byte or a 16-bit word, and `di4`, one byte holding two 4-bit values.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string_view>

#include "base/debug.h"
#include "base/panic.h"
#include "base/report.h"
#include "base/result.h"

namespace npu_ir_common {

namespace narrow_int_detail {

struct Int4Traits {
  using Storage = int8_t;
  static constexpr int kBits = 4;
  static constexpr std::string_view kName = "i4";
  static constexpr std::string_view kRangeCheck = "&[0b11111000, 0b00000000].contains(&(n & 0b11111000))";
};

struct Int5Traits {
  using Storage = int8_t;
  static constexpr int kBits = 5;
  static constexpr std::string_view kName = "i5";
  static constexpr std::string_view kRangeCheck = "&[0xf0, 0x00].contains(&(n & 0xf0))";
};

struct Int9Traits {
  using Storage = int16_t;
  static constexpr int kBits = 9;
  static constexpr std::string_view kName = "i9";
  static constexpr std::string_view kRangeCheck = "&[0xff00, 0x0000].contains(&(n & 0xff00))";
};

}  // namespace narrow_int_detail

// A signed integer of Traits::kBits bits in two's complement over its whole storage.
template <class Traits>
class NarrowInt {
 public:
  using Storage = typename Traits::Storage;
  static constexpr int kBits = Traits::kBits;
  static constexpr Storage kMin = static_cast<Storage>(-(1 << (kBits - 1)));
  static constexpr Storage kMax = static_cast<Storage>((1 << (kBits - 1)) - 1);

  constexpr NarrowInt() = default;

  // A value outside kMin..=kMax is a broken invariant of the caller.
  constexpr explicit NarrowInt(Storage n) : value_(n) {
    if (n < kMin || n > kMax) base::panic_assertion_failed(Traits::kRangeCheck);
  }

  static base::Result<NarrowInt, base::Report> try_from_i32(int32_t n) {
    if (n < kMin || n > kMax) {
      return base::unexpected(base::Report(fmt::format("{} does not fit for {}", n, Traits::kName)));
    }
    return NarrowInt(static_cast<Storage>(n));
  }

  constexpr Storage value() const { return value_; }

  // Bit `index` (0 for the lowest) of the stored two's-complement value.
  constexpr bool bit(unsigned index) const {
    if (index >= static_cast<unsigned>(kBits)) base::panic("invalid bit index");
    return ((static_cast<std::make_unsigned_t<Storage>>(value_) >> index) & 1U) != 0;
  }

  friend constexpr auto operator<=>(const NarrowInt&, const NarrowInt&) = default;

  friend bool debug_fmt(base::DebugWriter& writer, const NarrowInt& v) {
    return base::render_debug(writer, static_cast<int32_t>(v.value_));
  }
  friend fmt::appender format_display(fmt::appender out, const NarrowInt& v) {
    return fmt::format_to(out, "{}", static_cast<int32_t>(v.value_));
  }

 private:
  Storage value_ = 0;
};

using i4 = NarrowInt<narrow_int_detail::Int4Traits>;
using i5 = NarrowInt<narrow_int_detail::Int5Traits>;
using i9 = NarrowInt<narrow_int_detail::Int9Traits>;

// Two i4 values in one byte: `lo` in bits 0-3, `hi` in bits 4-7.
class di4 {
 public:
  constexpr di4() = default;
  constexpr di4(i4 lo, i4 hi)
      : bits_(static_cast<uint8_t>((static_cast<uint8_t>(hi.value()) << 4) |
                                   (static_cast<uint8_t>(lo.value()) & 0x0F))) {}

  static constexpr di4 from_bits(uint8_t bits) {
    di4 out;
    out.bits_ = bits;
    return out;
  }
  // Both halves -8.
  static const di4 MIN;

  constexpr uint8_t bits() const { return bits_; }
  constexpr i4 lo() const { return i4(sign_extend(bits_ & 0x0F)); }
  constexpr i4 hi() const { return i4(sign_extend(bits_ >> 4)); }

  constexpr di4 with_lo(i4 lo) const {
    return from_bits(static_cast<uint8_t>((bits_ & 0xF0) | (static_cast<uint8_t>(lo.value()) & 0x0F)));
  }
  constexpr di4 with_hi(i4 hi) const {
    return from_bits(static_cast<uint8_t>((bits_ & 0x0F) | (static_cast<uint8_t>(hi.value()) << 4)));
  }

  friend constexpr bool operator==(const di4&, const di4&) = default;

  // "lo/hi", e.g. -1/-8 for 0x8F.
  friend fmt::appender format_display(fmt::appender out, const di4& v) {
    return fmt::format_to(out, "{}/{}", v.lo().value(), v.hi().value());
  }
  friend bool debug_fmt(base::DebugWriter& writer, const di4& v) {
    return writer.write(fmt::format("{}/{}", v.lo().value(), v.hi().value()));
  }

 private:
  static constexpr int8_t sign_extend(int nibble) { return static_cast<int8_t>(nibble >= 8 ? nibble - 16 : nibble); }

  uint8_t bits_ = 0;
};

inline constexpr di4 di4::MIN = di4::from_bits(0x88);

}  // namespace npu_ir_common
