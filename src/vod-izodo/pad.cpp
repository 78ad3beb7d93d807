#include "vod-izodo/pad.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace vod_izodo {

base::Result<base::NdDims, base::Report> padded_shape(std::span<const size_t> shape, std::span<const PadPair> padding) {
  if (padding.size() != shape.size()) {
    return base::unexpected(
        base::Report(fmt::format("the length of padding should be equal to the number of dimensions, {}, but was {} ",
                                 shape.size(), padding.size())));
  }
  // Exact sums: amounts near the 64-bit limits must neither wrap into a small positive
  // extent nor hide one at zero or below.
  std::vector<__int128> extents;
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    extents.push_back(static_cast<__int128>(padding[axis].first) + static_cast<__int128>(shape[axis]) +
                      static_cast<__int128>(padding[axis].second));
  }
  if (std::ranges::any_of(extents, [](__int128 extent) { return extent <= 0; })) {
    return base::unexpected(
        base::Report(fmt::format("output shape ([{}]) should be positive", fmt::join(extents, ", "))));
  }
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    const auto [before, after] = padding[axis];
    uint64_t cropped = 0;
    if (__builtin_add_overflow(before < 0 ? 0 - static_cast<uint64_t>(before) : 0,
                               after < 0 ? 0 - static_cast<uint64_t>(after) : 0, &cropped) ||
        cropped > shape[axis]) {
      return base::unexpected(base::Report(
          fmt::format("padding ({}, {}) crops more than the {} cells of axis {}", before, after, shape[axis], axis)));
    }
  }
  // An extent past the largest signed 64-bit value cannot be allocated: the largest size
  // stands for it, so that the allocation stops with the too-large text.
  base::NdDims out;
  for (const __int128 extent : extents) {
    out.push_back(extent > std::numeric_limits<int64_t>::max() ? SIZE_MAX : static_cast<size_t>(extent));
  }
  return out;
}

}  // namespace vod_izodo
