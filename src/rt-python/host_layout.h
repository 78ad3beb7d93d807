// The layout of a tensor in a host buffer: lengths and element strides per axis, checked
// against the buffer it lies in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace rt_python {

struct PlacedLayout {
  // The element whose indices are all zero, counted in elements from the buffer's start
  // (past the reach of the axes that run backwards).
  uint64_t origin = 0;
  // The layout covers one contiguous block of exactly its elements.
  bool dense = false;
};

// Checks that a layout fits a buffer of `elements` elements: a stride per axis, no overflow,
// every element inside the buffer and no two index tuples on one element. A layout with an
// empty axis has no element; the reach of its other axes may equal the element count. The
// error is the text "bad shape and/or strides: " and what is wrong.
base::Result<PlacedLayout, std::string> place_layout(std::span<const uint64_t> shape, std::span<const int64_t> strides,
                                                     uint64_t elements, uint64_t element_size);

}  // namespace rt_python
