// The layout under which a buffer's elements are handed to an array library: a shape, element
// strides (none for row-major) and the element, counted from the buffer's start, at which all
// indices are zero. Every element the layout reaches must lie inside the buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "sprinter/buffer/tensor_layout.h"

namespace sprinter {

struct ExportLayoutError {
  enum class Kind : uint8_t { Layout, NegativeOffset, InsufficientBuffer };
  Kind kind = Kind::Layout;
  TensorLayoutError layout = TensorLayoutError::NdimMismatch;  // of Kind::Layout
};

// "TensorLayout error: " and the layout's message, "TensorLayout implies a negative buffer
// offset", "Insufficient buffer for given TensorLayout".
std::string export_layout_message(const ExportLayoutError& error);

// The layout (its strides dropped when they are the row-major ones) with `offset` as its base:
// NegativeOffset when negative strides reach below the buffer's start from there,
// InsufficientBuffer when the last element reached lies at or beyond `buffer_len` (or the end
// overflows).
base::Result<TensorLayout, ExportLayoutError> export_layout(std::vector<uint64_t> shape, std::vector<int64_t> strides,
                                                            uint64_t offset, uint64_t buffer_len);

}  // namespace sprinter
