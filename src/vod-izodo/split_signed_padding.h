// Signed paddings split into what is added and what is removed: per axis a pair (before,
// after), a positive amount added, a negative one removed.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace vod_izodo {

// (before, after) of one axis.
using PadPair = std::pair<int64_t, int64_t>;

struct SplitPadding {
  std::vector<PadPair> paddings;   // max(x, 0) of each amount x
  std::vector<PadPair> croppings;  // max(-x, 0); the smallest 64-bit value, whose negation wraps, gives 0
};

SplitPadding split_signed_padding(std::span<const PadPair> padding);

}  // namespace vod_izodo
