/*
 * Turns signed padding amounts into two lists of non-negative ones, index for index with the input
 * axes.
 */
#include "vod-izodo/split_signed_padding.h"

#include <algorithm>

namespace vod_izodo {

namespace {

// -x, wrapping at the smallest value as two's complement does.
int64_t wrapping_negation(int64_t x) { return static_cast<int64_t>(0 - static_cast<uint64_t>(x)); }

}  // namespace

SplitPadding split_signed_padding(std::span<const PadPair> padding) {
  SplitPadding split;
  split.paddings.reserve(padding.size());
  split.croppings.reserve(padding.size());
  for (const auto& [before, after] : padding) {
    split.paddings.emplace_back(std::max<int64_t>(before, 0), std::max<int64_t>(after, 0));
    // A pair (-2, 3) gives padding (0, 3) and cropping (2, 0), so an amount is never in both
    // lists.
    split.croppings.emplace_back(std::max<int64_t>(wrapping_negation(before), 0),
                                 std::max<int64_t>(wrapping_negation(after), 0));
  }
  return split;
}

}  // namespace vod_izodo
