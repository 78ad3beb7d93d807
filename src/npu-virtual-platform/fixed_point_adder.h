// The fixed-point adder shared by the MAC tree and the vector engine's adder tree: the terms
// of a group (signed significand m, unsigned exponent e) are shifted right to the group's
// largest exponent with one of three roundings, added in 64 bits with a sticky bit, and
// the sum is normalised to an f32 word (nearest even, flush to zero, overflow to infinity).
#pragma once

#include <cstdint>

#include "base/reflect.h"

namespace npu_virtual_platform {

enum class FxpShiftRoundingMode : uint8_t { AwayFromZero = 0, ToNearestEven = 1, KeepSticky = 2 };
VL_ENUM(FxpShiftRoundingMode, AwayFromZero, ToNearestEven, KeepSticky)

inline constexpr unsigned kRoundingModeCount = 3;

// What distinguishes the adders: the left shift of each magnitude before alignment, the
// distance beyond which a term is dropped, and where the normaliser puts the leading one.
struct AdderRow {
  unsigned pre_shift;
  unsigned cut_off;
  unsigned leading_one;
};

// The MAC tree's products: 14 fraction bits, magnitudes below 2^16.
inline constexpr AdderRow kMacAdderRow{14, 30, 36};
// The vector engine's values: 24-bit significands, four per group at most.
inline constexpr AdderRow kVectorEngineAdderRow{2, 26, 27};

// The round-to-nearest-even increment from the lowest kept bit, the round bit, the bit below
// it and the OR of everything lower: 1 when round is set and any of the others is.
constexpr unsigned rne_increment(bool lsb, bool round, bool next, bool sticky) {
  return round && (lsb || next || sticky) ? 1 : 0;
}

struct AlignedTerm {
  int64_t value = 0;
  bool sticky = false;
  friend constexpr bool operator==(const AlignedTerm&, const AlignedTerm&) = default;
};

// The term (-1)^negative x magnitude x 2^pre_shift shifted right by `distance` (the group's
// largest exponent minus the term's) with `mode`. `magnitude` is below 2^(64 - pre_shift).
constexpr AlignedTerm align_term(bool negative, uint64_t magnitude, uint32_t distance, const AdderRow& row,
                                 FxpShiftRoundingMode mode) {
  const uint64_t shifted = magnitude << row.pre_shift;
  if (distance > row.cut_off) {
    if (mode != FxpShiftRoundingMode::KeepSticky) return {};
    const bool sticky = shifted != 0;
    return {negative ? -int64_t{sticky} : 0, sticky};
  }
  const uint64_t quotient = shifted >> distance;
  const uint64_t remainder = shifted & ((uint64_t{1} << distance) - 1);
  const uint64_t half = distance == 0 ? 0 : uint64_t{1} << (distance - 1);
  uint64_t rounded = quotient;
  switch (mode) {
    case FxpShiftRoundingMode::AwayFromZero: rounded += distance >= 1 && remainder >= half ? 1 : 0; break;
    case FxpShiftRoundingMode::ToNearestEven:
      rounded += distance >= 1 && (remainder > half || (remainder == half && (quotient & 1) != 0)) ? 1 : 0;
      break;
    case FxpShiftRoundingMode::KeepSticky: {
      // The floor of the signed quotient, and whether anything was shifted out.
      const bool sticky = remainder != 0;
      const auto value = static_cast<int64_t>(quotient);
      return {negative ? -value - int64_t{sticky} : value, sticky};
    }
  }
  const auto value = static_cast<int64_t>(rounded);
  return {negative ? -value : value, false};
}

// The f32 word of a group sum S with its sticky flag and largest exponent E: the magnitude
// (truncated toward zero when the sticky flag is set) rounded to 24 bits, with the biased
// exponent E - leading zeros + constant; zero or below gives the signed zero of S, above 254
// the signed infinity.
uint32_t normalise_group(int64_t sum, bool sticky, uint32_t max_exponent, const AdderRow& row, int32_t constant);

}  // namespace npu_virtual_platform
