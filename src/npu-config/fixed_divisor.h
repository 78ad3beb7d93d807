// Signed division with truncation toward zero by a divisor fixed once, for address splits
// that run per address. A power-of-two divisor divides by a shift; any other divides by the
// machine division; a zero divisor stops with the platform's division message when used, and
// so does the one quotient that overflows (the smallest dividend by -1).
#pragma once

#include <bit>
#include <cstdint>

namespace npu_config {

class FixedDivisor {
 public:
  struct QuotientRemainder {
    int64_t quotient;
    int64_t remainder;  // with the sign of the dividend
  };

  constexpr FixedDivisor() = default;
  constexpr explicit FixedDivisor(int64_t divisor)
      : divisor_(divisor),
        mask_(divisor > 0 ? divisor - 1 : 0),
        shift_(divisor > 0 && std::has_single_bit(static_cast<uint64_t>(divisor))
                   ? std::countr_zero(static_cast<uint64_t>(divisor))
                   : -1) {}

  constexpr int64_t value() const { return divisor_; }

  QuotientRemainder divide(int64_t dividend) const {
    if (shift_ >= 0) [[likely]] {
      if (dividend >= 0) [[likely]]
        return {dividend >> shift_, dividend & mask_};
      // An arithmetic shift rounds toward minus infinity; a negative dividend is first
      // raised by divisor - 1 so that the quotient rounds toward zero.
      const int64_t quotient = (dividend + mask_) >> shift_;
      return {quotient, dividend - quotient * divisor_};
    }
    // Any divisor but 0 and -1 (whose quotient of the smallest dividend overflows).
    if (divisor_ > 0 || divisor_ < -1) [[likely]]
      return {dividend / divisor_, dividend % divisor_};
    return divide_slow(dividend);
  }

 private:
  QuotientRemainder divide_slow(int64_t dividend) const;

  int64_t divisor_ = 0;
  int64_t mask_ = 0;  // divisor - 1 for a power of two
  int shift_ = -1;
};

}  // namespace npu_config
