/*
 * Turns a group's fixed-point sum into a rounded, packed f32 word, with the row's leading_one
 * deciding where the kept bits end and the rounding bits begin.
 */
#include "npu-virtual-platform/fixed_point_adder.h"

#include <bit>

namespace npu_virtual_platform {

uint32_t normalise_group(int64_t sum, bool sticky, uint32_t max_exponent, const AdderRow& row, int32_t constant) {
  const uint32_t sign = sum < 0 ? 0x80000000 : 0;
  // |2S + sticky| / 2: the magnitude, one less for a negative sum with its sticky flag set.
  const uint64_t doubled = (static_cast<uint64_t>(sum) << 1) + (sticky ? 1 : 0);
  // A sum of -3 with sticky set doubles to -5, negates to 5 and halves to 2.
  const uint64_t magnitude = (static_cast<int64_t>(doubled) < 0 ? 0 - doubled : doubled) >> 1;
  if (magnitude == 0) return sign;
  const int leading_zeros = std::countl_zero(magnitude);
  // Moves the leading one to bit row.leading_one. The magnitude must not reach above that bit, or
  // the shift count turns negative.
  const uint64_t placed = magnitude << (leading_zeros - (63 - static_cast<int>(row.leading_one)));
  const unsigned low_bits = row.leading_one - 23;  // below the 24-bit significand
  uint64_t significand = placed >> low_bits;
  const bool round = (placed >> (low_bits - 1) & 1) != 0;
  const bool next = (placed >> (low_bits - 2) & 1) != 0;
  const bool rest = (placed & ((uint64_t{1} << (low_bits - 2)) - 1)) != 0 || sticky;
  significand += rne_increment((significand & 1) != 0, round, next, rest);
  // Rounding 0xFFFFFF up gives 0x1000000: the fraction masks to zero and the exponent gains one.
  const int32_t carry = significand > 0xFFFFFF ? 1 : 0;
  const int32_t exponent = static_cast<int32_t>(max_exponent) - leading_zeros + constant + carry;
  if (exponent <= 0) return sign;
  if (exponent > 254) return sign | 0x7F800000;
  return sign | static_cast<uint32_t>(exponent) << 23 | (static_cast<uint32_t>(significand) & 0x7FFFFF);
}

}  // namespace npu_virtual_platform
