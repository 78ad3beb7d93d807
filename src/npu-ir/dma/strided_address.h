// The element address of one side of a strided DMA transfer. The transfer walks its shape
// coordinate by coordinate (axis 0 fastest) and asks the source's and the destination's
// address for each coordinate.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/reflect.h"

namespace npu_ir {

struct StridedAddress {
  std::vector<int32_t> strides;  // per axis, axis 0 first; negative strides walk backwards
  int64_t base = 0;              // the address of the all-zero coordinate

  // base + sum of coordinate[i] x strides[i] over the axes both have, wrapping modulo 2^64 (a
  // negative address is given as it is; the walk checks it).
  int64_t address_of(std::span<const uint16_t> coordinate) const {
    const std::size_t n = std::min(strides.size(), coordinate.size());
    uint64_t address = static_cast<uint64_t>(base);
    for (std::size_t i = 0; i < n; ++i) {
      address += uint64_t{coordinate[i]} * static_cast<uint64_t>(int64_t{strides[i]});
    }
    return static_cast<int64_t>(address);
  }
  int64_t operator()(std::span<const uint16_t> coordinate) const { return address_of(coordinate); }

  friend bool operator==(const StridedAddress&, const StridedAddress&) = default;
};
VL_RECORD(StridedAddress, "StridedAddress", strides, base)

}  // namespace npu_ir
