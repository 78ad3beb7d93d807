#include "npu-ir-common/access/multi_shape_array_view.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "base/nd_copy.h"
#include "base/panic.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/shape/layout_arith.h"

namespace npu_ir_common {

namespace {

bool overlap(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.empty() || b.empty()) return false;
  const auto* a_end = a.data() + a.size();
  const auto* b_end = b.data() + b.size();
  return std::less<>()(a.data(), b_end) && std::less<>()(b.data(), a_end);
}

// Elements of T (an unsigned word of the element width) from the source layout to the same
// indices of the destination layout, whose shape is the same. The destination is taken first.
template <class T>
base::Result<void, base::Report> move_elements(IrBuffer& destination, const ShapeWithStride& to, uint64_t to_offset,
                                               const IrBuffer& source, const ShapeWithStride& from,
                                               uint64_t from_offset) {
  const base::NdViewMut<T> written = VL_TRY(destination.view_mut<T>(to, to_offset));
  const base::NdView<T> read = VL_TRY(source.view<T>(from, from_offset));
  if (written.size() != read.size()) {
    base::panic(fmt::format("a copy of {} elements into {} elements", read.size(), written.size()));
  }
  if (!overlap(destination.as_slice(), source.as_slice())) {
    base::copy_layout_elements(written.data(), written.layout(), read.data(), read.layout(), sizeof(T));
    return {};
  }
  // One buffer on both sides: the source is gathered before anything is written.
  const HostVec<T> gathered = to_row_major_vec(read);
  base::copy_layout_elements(written.data(), written.layout(), reinterpret_cast<const std::byte*>(gathered.data()),
                             base::row_major_layout(read.shape()), sizeof(T));
  return {};
}

base::Result<void, base::Report> move_by_width(std::size_t width, IrBuffer& destination, const ShapeWithStride& to,
                                               uint64_t to_offset, const IrBuffer& source, const ShapeWithStride& from,
                                               uint64_t from_offset) {
  switch (width) {
    case 1: return move_elements<uint8_t>(destination, to, to_offset, source, from, from_offset);
    case 2: return move_elements<uint16_t>(destination, to, to_offset, source, from, from_offset);
    case 4: return move_elements<uint32_t>(destination, to, to_offset, source, from, from_offset);
    case 8: return move_elements<uint64_t>(destination, to, to_offset, source, from, from_offset);
    default: base::panic(fmt::format("no element copy of {} bytes", width));
  }
}

// The bytes of one element of the type's host scalar (one for the 4-bit kinds).
std::size_t host_width(const std::optional<ElementType>& element_type) {
  if (!element_type) base::panic("a multi-shape array view copies only after its element type is set");
  return visit_element_type(element_type->kind(), []<class T>(std::type_identity<T>) { return sizeof(T); });
}

}  // namespace

base::Result<MultiShapeArrayView, base::Report> MultiShapeArrayView::create(
    const MultiShape& stream, std::vector<std::pair<MultiShape, StreamPackOptions>> entries) {
  std::vector<SignedStridedShape> parts;
  parts.reserve(entries.size());
  for (auto& [ram, options] : entries)
    parts.push_back(VL_TRY(MultiShape::stream_pack(std::move(ram), stream, options)));
  return from_parts(std::move(parts));
}

base::Result<MultiShapeArrayView, base::Report> MultiShapeArrayView::from_shapes(
    const MultiShape& stream, std::vector<std::pair<MultiShape, bool>> entries) {
  std::vector<std::pair<MultiShape, StreamPackOptions>> requests;
  requests.reserve(entries.size());
  for (auto& [ram, write_projection] : entries) {
    StreamPackOptions options = VL_TRY(ram.project_axes(stream, write_projection, 1, false));
    requests.emplace_back(std::move(ram), std::move(options));
  }
  return create(stream, std::move(requests));
}

base::Result<MultiShapeArrayView, base::Report> MultiShapeArrayView::from_parts(std::vector<SignedStridedShape> parts) {
  VL_TRY(StridedAxes::align_all(parts));
  if (parts.empty()) base::panic("a multi-shape array view needs at least one ram shape");
  std::vector<TaggedAxis> dense_axes;
  dense_axes.reserve(parts.front().axes.size());
  for (const StridedAxis& axis : parts.front().axes) dense_axes.push_back(TaggedAxis{axis.tag, axis.size});
  std::vector<StridedShape> unsigned_parts;
  unsigned_parts.reserve(parts.size());
  for (const SignedStridedShape& part : parts) unsigned_parts.push_back(StridedShape::from_signed(part));
  return MultiShapeArrayView(std::move(dense_axes), std::move(unsigned_parts));
}

MultiShapeArrayView MultiShapeArrayView::with_element_type(ElementType element_type) && {
  element_type_ = std::move(element_type);
  return std::move(*this);
}

base::Result<void, base::Report> MultiShapeArrayView::copy(IrBuffer& destination, const IrBuffer& source) const {
  const std::size_t width = host_width(element_type_);
  ShapeWithStride dense;
  for (const TaggedAxis& axis : dense_axes_) dense.shape.push_back(axis.size);
  for (const int64_t stride : VL_TRY(dense_strides(dense.shape))) dense.stride.push_back(static_cast<uint64_t>(stride));
  if (parts_.empty()) base::panic("a multi-shape array view needs at least one ram shape");
  const auto [from, from_offset] = parts_.front().to_shape_with_stride();
  return move_by_width(width, destination, dense, 0, source, from, from_offset);
}

base::Result<void, base::Report> MultiShapeArrayView::copy_between_parts(const IrBuffer& source,
                                                                         IrBuffer& destination) const {
  const std::size_t width = host_width(element_type_);
  if (parts_.size() < 2) {
    base::panic(fmt::format("a copy between parts needs two ram shapes, the view has {}", parts_.size()));
  }
  const auto [to, to_offset] = parts_[1].to_shape_with_stride();
  const auto [from, from_offset] = parts_[0].to_shape_with_stride();
  return move_by_width(width, destination, to, to_offset, source, from, from_offset);
}

}  // namespace npu_ir_common
