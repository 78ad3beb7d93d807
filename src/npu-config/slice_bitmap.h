// A set of SRAM slices: bit (i mod 32) of word (i / 32) marks slice i.
#pragma once

#include <array>
#include <cstdint>

#include "base/reflect.h"

namespace npu_config {

// The number of slices a set can name; valid slice numbers are 0 to 255.
inline constexpr uint64_t MAX_NUM_OF_SLICES = 256;

struct SliceBitmap {
  std::array<uint32_t, 8> bitmap{};

  // Stops for a slice number of 256 or more.
  bool contains(uint64_t slice) const;

  friend bool operator==(const SliceBitmap&, const SliceBitmap&) = default;
};
VL_RECORD(SliceBitmap, "SliceBitmap", bitmap)

}  // namespace npu_config
