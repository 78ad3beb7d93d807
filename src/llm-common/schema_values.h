// The small value types that the records of the LLM artifact schema share: the null marker,
// string-keyed maps, tensor identifiers, shapes, placements and the tensor element type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sprinter/buffer/element_type.h"
#include "sprinter/buffer/tensor_layout.h"

namespace base {
class DebugWriter;
}

namespace llm_common {

// A value that is always JSON `null`: only its presence counts.
struct NullMarker {
  friend bool operator==(NullMarker, NullMarker) = default;
};

// An unsigned 64-bit integer field (a tensor's index): read and written like an unsigned size,
// but its read errors name a type of its own ("u64", not "usize").
struct U64 {
  std::uint64_t value = 0;
  friend bool operator==(U64, U64) = default;
};
// The number.
bool debug_fmt(base::DebugWriter& writer, const U64& value);

// The maps of the pipeline schema: unordered, hashed without a seed, so that the same entries
// inserted in the same order always give the same table and the same written order.
template <class V>
using StringMap = std::unordered_map<std::string, V>;

// A tensor of a pipeline, by the text the pipeline names it with.
struct TensorId {
  std::string text;
  friend bool operator==(const TensorId&, const TensorId&) = default;
};
// TensorId("logits").
bool debug_fmt(base::DebugWriter& writer, const TensorId& id);

struct TensorIdHash {
  std::size_t operator()(const TensorId& id) const noexcept { return std::hash<std::string>()(id.text); }
};

// The element type of pipeline tensors and tensor slices: the sprinter's buffer element type,
// read from its short or long names ("f32", "float32", "float") and written by its short name.
using TensorDtype = sprinter::BufferElementType;

// The sizes of a tensor, one per dimension, possibly none.
using TensorShape = std::vector<std::uint64_t>;

// The row-major layout of a tensor of the shape, for the engine's buffer pools: no strides,
// offset 0, the product of the sizes as its elements (0 once a size is 0). Fails only when
// that product does not fit a signed 64-bit integer.
base::Result<sprinter::TensorLayout, sprinter::TensorLayoutError> contiguous_layout(const TensorShape& shape);

// The (start, end) range of each dimension of a tensor that a slice or parameter covers.
using Placements = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// "(0, 4),(4, 8)": each pair in parentheses, joined by "," without a space; empty for none.
std::string placements_text(const Placements& placements);

}  // namespace llm_common
