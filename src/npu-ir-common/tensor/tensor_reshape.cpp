/*
 * Replaces shapes, makes dense copies and cuts pieces out of split tensors. Results share the
 * source's memory wherever the bytes can stay in place; only to_contiguous on a strided layout
 * that is not dense gathers them into a new block. split_piece picks a helper by shape kind, and
 * both helpers compute an offset and a count in elements, which element_window turns into a byte
 * window. Products of sizes are checked, so an overflow becomes an error instead of a wrong
 * window.
 */
#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/arith.h"
#include "base/debug.h"
#include "base/nd_view.h"
#include "base/panic.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/element/element_kind.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

namespace {

// Offset 0 and every stride the size times the stride of the axis after it (the last axis
// stride 1).
bool is_contiguous(const StridedShape& shape) {
  // Walks from the last axis outwards: sizes 2, 3, 4 need strides 12, 4, 1. A stride of 0, as a
  // broadcast axis has, always fails. Axes of size 1 are held to the same strides although they
  // never move the address; a false answer costs a copy, not correctness.
  if (shape.offset != 0) return false;
  int64_t expected = 1;
  for (auto axis = shape.axes.rbegin(); axis != shape.axes.rend(); ++axis) {
    if (axis->stride <= 0 || axis->stride != expected) return false;
    const std::optional<int64_t> next = base::checked_mul(expected, static_cast<int64_t>(axis->size));
    if (!next) return false;
    expected = *next;
  }
  return true;
}

// The data of `source` in row-major order of its sizes, on a new block.
base::Result<IrBuffer, base::Report> gathered(const TensorLike& source) {
  return visit_element_type(source.element_type.kind(),
                            [&]<class T>(std::type_identity<T>) -> base::Result<IrBuffer, base::Report> {
                              // The typed view applies strides and offset, so the vector holds
                              // just the addressed elements, in index order. A layout that reaches
                              // past the window comes back as an error.
                              const base::NdView<T> data = VL_TRY(source.view<T>());
                              return IrBuffer::from_vec(to_row_major_vec(data));
                            });
}

// The window of `count` elements from element `offset` of the tensor's data. Packed 4-bit
// data holds two elements a byte: a window can start only at an even element, since one that
// started at the high half of a byte would read the next element in its place.
base::Result<IrBuffer, base::Report> element_window(const TensorLike& tensor, uint64_t offset, uint64_t count) {
  if (is_packed_int4(tensor.element_type.kind()) && offset % 2 != 0) {
    return base::unexpected(base::Report(
        fmt::format("the piece at element {} of packed 4-bit data does not start on a byte", offset)));
  }
  // Both arguments are converted from elements to bytes. For packed data the test above makes the
  // offset exact: element 6 starts at byte 3.
  return tensor.buffer.slice(tensor.element_type.storage_size(offset), tensor.element_type.storage_size(count));
}

base::Report overflow(std::string_view what) { return base::Report(fmt::format("{} exceeds 64 bits", what)); }

// The coordinates may cover just the leading split axes, and the others stay split in the piece.
// With split sizes 2, 3 and coordinates {1}, the piece keeps the axis of size 3 and spans three
// inner volumes; with {1, 2} it is a single inner shape.
base::Result<TensorLike, base::Report> split_shape_piece(const TensorLike& tensor, const SplitShape& split,
                                                         std::span<const uint64_t> coordinates) {
  const std::vector<TaggedAxis>& axes = split.split.inner;
  TensorLike piece(Shape(split.inner), tensor.element_type);
  // The min keeps the iterator in range when there are more coordinates than axes; the error for
  // that case is raised below.
  std::vector<TaggedAxis> rest(axes.begin() + static_cast<ptrdiff_t>(std::min(coordinates.size(), axes.size())),
                               axes.end());
  uint64_t pieces_left = 1;
  for (const TaggedAxis& axis : rest) {
    const std::optional<uint64_t> next = base::checked_mul(pieces_left, axis.size);
    if (!next) return base::unexpected(overflow("the split sizes"));
    pieces_left = *next;
  }
  // Coordinates are validated only when there is data to cut; without data the piece is a
  // description alone.
  if (!tensor.buffer.is_empty()) {
    bool inside = coordinates.size() <= axes.size();
    for (size_t i = 0; inside && i < coordinates.size(); ++i) inside = coordinates[i] < axes[i].size;
    VL_ENSURE(inside, "coord.len() <= split.ndim() && coord < split sizes");
    const uint64_t offset = VL_TRY(split.inner_offset(coordinates));
    const std::optional<uint64_t> count = base::checked_mul(pieces_left, VL_TRY(split.inner_volume()));
    if (!count) return base::unexpected(overflow("the piece's volume"));
    piece.buffer = VL_TRY(element_window(tensor, offset, *count));
  }
  // With no axes left, or only axes of size 1, the plain inner shape set above already describes
  // the piece.
  if (pieces_left != 1) piece.shape = SplitShape{TaggedShape{std::move(rest)}, split.inner};
  return piece;
}

// Unlike split_shape_piece, this needs a coordinate for every split axis once there is data.
base::Result<TensorLike, base::Report> split_dram_shape_piece(const TensorLike& tensor, const SplitDramShape& split,
                                                              std::span<const uint64_t> coordinates) {
  TensorLike piece(Shape(split.inner), tensor.element_type);
  if (tensor.buffer.is_empty()) return piece;
  if (coordinates.size() != split.split.axes.size()) {
    return base::unexpected(base::Report(
        fmt::format("coord.len() ({}) != inner.split().ndim() ({})", coordinates.size(), split.split.axes.size())));
  }
  const int64_t offset = VL_TRY(split.split_offset(coordinates));
  // The offset is signed; a negative one would turn into a huge element index in the cast below.
  if (offset < 0) return base::unexpected(base::Report(fmt::format("negative piece offset {}", offset)));
  // An intra-chip volume of 1024 with inter-chip sizes 2 and 4 gives 8192 elements. An overflow
  // empties the optional, and the remaining axes are then skipped until the test after the loop.
  std::optional<uint64_t> count = VL_TRY(split.inner.intra_chip_volume());
  for (const TaggedAxis& axis : split.inner.inter_chip_axes.inner) {
    if (count) count = base::checked_mul(*count, axis.size);
  }
  if (!count) return base::unexpected(overflow("the piece's volume"));
  piece.buffer = VL_TRY(element_window(tensor, static_cast<uint64_t>(offset), *count));
  return piece;
}

}  // namespace

base::Result<void, base::Report> TensorLike::set_shape(Shape new_shape) {
  return shape.set_shape(std::move(new_shape));
}

base::Result<TensorLike, base::Report> TensorLike::with_original_shape() const {
  StridedShape original = VL_TRY(shape.to_original_shape());
  TensorLike copy = *this;
  copy.shape = std::move(original);
  return copy;
}

void TensorLike::push_broadcast_axis(uint64_t size, AxisTag tag) {
  // Points into this tensor's shape, so the axis is added in place. Shapes of other kinds stop the
  // program.
  StridedShape* strided = shape.get_if<StridedShape>();
  if (strided == nullptr) base::panic("not implemented");
  strided->push_broadcast_axis(size, std::move(tag));
}

base::Result<TensorLike, base::Report> TensorLike::to_contiguous() const {
  TensorLike copy = *this;
  switch (shape.kind()) {
    case ShapeKind::UnlabeledShape: return copy;
    // A tagged shape loses only its labels; the bytes are taken as already dense.
    case ShapeKind::TaggedShape: copy.shape = UnlabeledShape{shape.to_sizes()}; return copy;
    case ShapeKind::StridedShape: {
      copy.shape = UnlabeledShape{shape.to_sizes()};
      // Asks the tensor's own shape, since the copy's has just been replaced by the unlabeled one.
      if (buffer.is_empty() || is_contiguous(*shape.get_if<StridedShape>())) return copy;
      IrBuffer dense = VL_TRY(gathered(*this));
      // Rebinds the copy alone; this tensor keeps its layout and bytes. Only this path runs the
      // per-tensor check, as the early returns bind nothing new.
      VL_TRY(copy.set_buffer(std::move(dense)));
      return copy;
    }
    default: base::panic("not implemented");
  }
}

base::Result<TensorLike, base::Report> TensorLike::split_piece(std::span<const uint64_t> coordinates) const {
  // Starts as the error for shape kinds that no branch below handles; a matching helper overwrites
  // it.
  base::Result<TensorLike, base::Report> piece = base::unexpected(base::Report("unsupported shape variant"));
  if (shape.kind() == ShapeKind::ProjectionShape || shape.kind() == ShapeKind::BufferShape) {
    if (!coordinates.empty()) {
      return base::unexpected(base::Report(fmt::format("coord.len() ({}) != 0 ({})", coordinates.size(), 0)));
    }
    return *this;
  }
  if (const SplitShape* split = shape.get_if<SplitShape>()) piece = split_shape_piece(*this, *split, coordinates);
  if (const SplitDramShape* split = shape.get_if<SplitDramShape>()) {
    piece = split_dram_shape_piece(*this, *split, coordinates);
  }
  // The helpers assign the window to the buffer directly, without set_buffer, so the per-tensor
  // rule is checked here. A helper's own error skips this and is returned unchanged.
  if (piece) VL_TRY(piece->check_per_tensor_quantization());
  return piece;
}

}  // namespace npu_ir_common
