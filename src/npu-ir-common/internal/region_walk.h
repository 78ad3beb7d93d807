// The element positions of a strided region (offset + sum(i_k * stride_k), row-major) as a
// walk, and its element count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "npu-ir-common/shape/strided_shape.h"
#include "vod-izodo/indexer.h"

namespace npu_ir_common {

inline vod_izodo::Indexer region_walk(const StridedShape& region) {
  std::vector<std::size_t> sizes;
  std::vector<std::ptrdiff_t> strides;
  for (const StridedAxis& axis : region.axes) {
    sizes.push_back(axis.size);
    strides.push_back(axis.stride);
  }
  return vod_izodo::Indexer(region.offset, sizes, strides);
}

// Wraps for regions larger than memory could hold.
inline uint64_t region_element_count(const StridedShape& region) {
  uint64_t count = 1;
  for (const StridedAxis& axis : region.axes) count *= axis.size;
  return count;
}

}  // namespace npu_ir_common
