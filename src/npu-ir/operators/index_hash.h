// The hash of the IR's index types (tensor, operator and node indices) for unordered maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace npu_ir {

// Hashes an index type by its wrapped value.
struct IndexHash {
  template <class Index>
  std::size_t operator()(const Index& index) const noexcept {
    return std::hash<uint64_t>{}(index.value);
  }
};

}  // namespace npu_ir
