#include "npu-ir-common/access/tensor_index_pairs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/panic.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {

namespace {

// The bytes one element moves in; packed 4-bit data has no such width.
uint64_t pair_width(const ElementType& type) {
  switch (type.kind()) {
    case ElementKind::RawInt5: return 1;
    case ElementKind::RawInt9: return 2;
    default: return type.size_in_bytes();  // stops for the packed 4-bit kinds
  }
}

base::Result<StridedShape, base::Report> own_strided_form(const Shape& shape) {
  switch (shape.kind()) {
    case ShapeKind::UnlabeledShape:
    case ShapeKind::TaggedShape:
    case ShapeKind::StridedShape:
    case ShapeKind::DramShape: return shape.original_shape();
    // The chip, cluster and partitioning axes step by their power-of-two padded sizes in the
    // buffer, where the tensor's views find the elements.
    case ShapeKind::ProjectionShape:
    case ShapeKind::BufferShape: return stored_layout(shape);
    case ShapeKind::SplitShape: return StridedShape::from_signed(VL_TRY(shape.to_strided_shape()));
    // Where the multi-shape's own projection puts each of its elements.
    case ShapeKind::MultiShape: {
      const MultiShape& multi = *shape.get_if<MultiShape>();
      return StridedShape::from_stream_pack(multi, multi);
    }
    default: return base::unexpected(base::Report(fmt::format("shape({}) is not supported", shape)));
  }
}

// The bytes of a window of `length` bytes from the start of element `at` on: 0 for an element
// before the window or past its end.
uint64_t bytes_from(int64_t at, uint64_t width, uint64_t length) {
  if (at < 0) return 0;
  const unsigned __int128 start = static_cast<unsigned __int128>(at) * width;
  return start < length ? length - static_cast<uint64_t>(start) : 0;
}

// Bytes [at * width, at * width + width) lie in a window of `length` bytes.
bool element_inside(int64_t at, uint64_t width, uint64_t length) {
  return at >= 0 && static_cast<uint64_t>(at) < length / width;
}

}  // namespace

base::Result<ShapeIndexer, base::Report> index_pairs(const TensorLike& tensor, const StridedShape& target,
                                                     std::span<const LabelLimit> pins) {
  const StridedShape own = VL_TRY(own_strided_form(tensor.shape));
  if (own.offset < 0) base::panic(fmt::format("the strided form of {} starts before its buffer", tensor.shape));
  return ShapeIndexer::create(target, own, pins);
}

base::Result<IrBuffer, base::Report> gather_into_layout(const TensorLike& tensor, const StridedShape& target,
                                                        std::span<const LabelLimit> pins) {
  const uint64_t width = pair_width(tensor.element_type);
  const uint64_t volume = VL_TRY(target.volume());
  ShapeIndexer pairs = VL_TRY(index_pairs(tensor, target, pins));
  IrBuffer gathered = IrBuffer::allocate(volume * width);
  // A target with an empty axis holds no element to gather.
  if (volume == 0) return gathered;
  while (const std::optional<std::pair<int64_t, int64_t>> pair = pairs.next()) {
    const auto [to, from] = *pair;
    if (!element_inside(to, width, gathered.len()) || !element_inside(from, width, tensor.buffer.len())) {
      base::panic(fmt::format("index pair ({}, {}) lies outside the gathered buffer of {} bytes or the tensor's {}", to,
                              from, gathered.len(), tensor.buffer.len()));
    }
    gathered.copy_from(tensor.buffer, static_cast<uint64_t>(from) * width, width, static_cast<uint64_t>(to) * width);
  }
  return gathered;
}

base::Result<void, base::Report> copy_by_index_pairs(TensorLike& tensor, const IrBuffer& source, ShapeIndexer pairs) {
  const uint64_t width = pair_width(tensor.element_type);
  // A second hold on the source: should it share the tensor's block, the tensor writes its own copy.
  const IrBuffer held = source;
  tensor.buffer.make_mut();
  while (const std::optional<std::pair<int64_t, int64_t>> pair = pairs.next()) {
    const auto [from, to] = *pair;
    const uint64_t count =
        std::min({width, bytes_from(from, width, held.len()), bytes_from(to, width, tensor.buffer.len())});
    if (count == 0) continue;
    tensor.buffer.copy_from(held, static_cast<uint64_t>(from) * width, count, static_cast<uint64_t>(to) * width);
  }
  return {};
}

base::Result<void, base::Report> write_projected(TensorLike& tensor, const StridedShape& target, const IrBuffer& source,
                                                 std::span<const LabelLimit> pins) {
  VL_TRY(fit_buffer(tensor));
  ShapeIndexer pairs = VL_TRY(index_pairs(tensor, target, pins));
  return copy_by_index_pairs(tensor, source, std::move(pairs));
}

base::Result<void, base::Report> fit_buffer(TensorLike& tensor) {
  const uint64_t need = VL_TRY(tensor.size_in_bytes());
  if (tensor.buffer.len() == need) return {};
  if (tensor.buffer.memory().capacity >= tensor.buffer.offset() + need) {
    tensor.buffer.set_len(need);
    return {};
  }
  IrBuffer fitted = IrBuffer::allocate(need);
  fitted.copy_from(tensor.buffer, 0, tensor.buffer.len(), 0);
  tensor.buffer = std::move(fitted);
  return {};
}

}  // namespace npu_ir_common
