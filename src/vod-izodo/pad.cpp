#include "vod-izodo/pad.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace vod_izodo {

base::Result<base::NdDims, base::Report> padded_shape(std::span<const size_t> shape, std::span<const PadPair> padding) {
  if (padding.size() != shape.size()) {
    return base::unexpected(
        base::Report(fmt::format("the length of padding should be equal to the number of dimensions, {}, but was {} ",
                                 shape.size(), padding.size())));
  }
  // Sums wrap like the signed 64-bit arithmetic of the request; a wrapped extent is refused
  // below or overflows the allocation.
  std::vector<int64_t> extents;
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    extents.push_back(static_cast<int64_t>(static_cast<uint64_t>(padding[axis].first) + shape[axis] +
                                           static_cast<uint64_t>(padding[axis].second)));
  }
  if (std::ranges::any_of(extents, [](int64_t extent) { return extent <= 0; })) {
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
  return base::NdDims(extents.begin(), extents.end());
}

}  // namespace vod_izodo
