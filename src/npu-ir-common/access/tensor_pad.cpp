/*
 * Pads a tensor by building a larger one beside it and moving that into place as the last step, so
 * an error on the way leaves the original unchanged. pad first reduces the entries to those that
 * add something, grows the shape, and allocates. It then copies the old elements to the interior
 * and fills the strips before and after it on each padded axis, locating everything through
 * stored_layout. The other two functions prepare entries for pad: one from a list of pairs, one
 * from a multiple to round up to.
 */
#include "npu-ir-common/access/tensor_pad.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/access/tensor_slice.h"

namespace npu_ir_common {

namespace {

base::Report strided_refusal() {
  return base::Report("Padding to (Buffer)StridedShape may occur invalid buffer manipulation.");
}

// The entries that add something, each for an axis of its own that holds elements.
base::Result<std::vector<AxisPadding>, base::Report> effective_entries(const Shape& shape,
                                                                       std::span<const AxisPadding> entries) {
  std::vector<AxisPadding> effective;
  for (const AxisPadding& entry : entries) {
    // Dropped before the other checks, so an entry of zeros may repeat an axis or name an empty
    // one.
    if (entry.before == 0 && entry.after == 0) continue;
    const uint64_t size = shape.index(AxisIndex{entry.axis});
    // pad computes each strip from the axis's original size, so two entries would not add up. An
    // axis of 4 padded twice by (1, 1) would grow to 8, yet both back strips would cover only
    // 5..6.
    if (std::ranges::any_of(effective, [&](const AxisPadding& seen) { return seen.axis == entry.axis; })) {
      return base::unexpected(base::Report(fmt::format("axis {} is padded by more than one entry", entry.axis)));
    }
    if (size == 0) {
      return base::unexpected(base::Report(fmt::format("axis {} holds no element to pad", entry.axis)));
    }
    effective.push_back(entry);
  }
  return effective;
}

uint64_t grown(uint64_t size, const AxisPadding& entry) {
  const std::optional<uint64_t> total = base::checked_add(entry.before, entry.after);
  const std::optional<uint64_t> result = total ? base::checked_add(size, *total) : std::nullopt;
  if (!result) base::panic_overflow("add");
  return *result;
}

// The stored layout of the shape with axis `axis` narrowed to start..end (an empty range keeps
// the offset).
base::Result<StridedShape, base::Report> region_of(const Shape& shape, uint8_t axis, uint64_t start, uint64_t end) {
  StridedShape region = VL_TRY(stored_layout(shape));
  // Narrows this one axis only. The strip keeps the full padded size of the other axes, so the
  // corners between two padded axes are filled as well.
  region.slice_axis(std::size_t{axis}, start, end);
  return region;
}

}  // namespace

base::Result<void, base::Report> pad(TensorLike& tensor, std::span<const AxisPadding> entries, const PadValue& value) {
  const ShapeKind kind = tensor.shape.kind();
  if (kind == ShapeKind::StridedShape || kind == ShapeKind::BufferStridedShape) {
    return base::unexpected(strided_refusal());
  }
  const std::vector<uint64_t> strides = tensor.shape.to_strides();
  // A zero stride puts all positions along an axis on the same element, so padded places could not
  // hold a value of their own.
  if (std::ranges::find(strides, uint64_t{0}) != strides.end()) return base::unexpected(strided_refusal());
  const std::vector<AxisPadding> effective = VL_TRY(effective_entries(tensor.shape, entries));
  // Comes after the refusals above: a strided shape is refused even when there is nothing to add.
  if (effective.empty()) return {};

  // The sizes must be grown before allocate_buffer, which takes the buffer's size from the shape.
  TensorLike padded = tensor.clone_without_buffer();
  for (const AxisPadding& entry : effective) {
    uint64_t& size = padded.shape.index_mut(AxisIndex{entry.axis});
    size = grown(size, entry);
  }
  // Zero-filled: the places that neither the copy nor a fill reaches hold no stale bytes.
  VL_TRY(padded.allocate_buffer());

  const StridedShape source = VL_TRY(stored_layout(tensor.shape));
  StridedShape interior = VL_TRY(stored_layout(padded.shape));
  // An axis of 4 padded by 2 before and 1 after grows to 7: the old elements take 2..6, the front
  // strip 0..2 and the back strip 6..7. The interior has as many elements as the source, so the
  // copy is complete, and no strip overlaps it.
  for (const AxisPadding& entry : effective) {
    const uint64_t size = tensor.shape.index(AxisIndex{entry.axis});
    interior.slice_axis(std::size_t{entry.axis}, entry.before, entry.before + size);
  }
  VL_TRY(copy_region_to(tensor, source, padded, std::move(interior)));
  for (const AxisPadding& entry : effective) {
    if (entry.before == 0) continue;
    StridedShape front = VL_TRY(region_of(padded.shape, entry.axis, 0, entry.before));
    VL_TRY(fill_with_pad_value(padded, std::move(front), value));
  }
  for (const AxisPadding& entry : effective) {
    if (entry.after == 0) continue;
    // Reads the original size, which is still there because the tensor is replaced only after the
    // last fill.
    const uint64_t start = entry.before + tensor.shape.index(AxisIndex{entry.axis});
    StridedShape back = VL_TRY(region_of(padded.shape, entry.axis, start, start + entry.after));
    VL_TRY(fill_with_pad_value(padded, std::move(back), value));
  }
  tensor = std::move(padded);
  return {};
}

base::Result<std::vector<AxisPadding>, base::Report> paddings_from_pairs(
    std::span<const std::pair<uint64_t, uint64_t>> pairs) {
  // Guards the cast below, which would wrap axis 256 round to 0.
  if (!fits_axis_numbers(pairs.size())) {
    return base::unexpected(base::Report(fmt::format("cannot pad {} axes: an axis number is one byte", pairs.size())));
  }
  std::vector<AxisPadding> entries;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    // The fields run before, axis, after. The pairs (0, 0), (1, 2) give axis 1 one element in
    // front and two behind; the zero entry for axis 0 is kept here and dropped by pad.
    entries.push_back(AxisPadding{pairs[k].first, static_cast<uint8_t>(k), pairs[k].second});
  }
  return entries;
}

base::Result<void, base::Report> pad_to_multiple(TensorLike& tensor, uint8_t axis, uint64_t multiple,
                                                 const PadValue& value) {
  // Stops ahead of the remainder below, since dividing by 0 is undefined.
  if (multiple == 0) base::panic("the multiple to pad to must not be 0");
  const uint64_t size = tensor.shape.index(AxisIndex{axis});
  const uint64_t remainder = size % multiple;
  // An axis already at a multiple, including an empty one, returns without calling pad, so pad's
  // refusal of strided shapes does not apply to it.
  if (remainder == 0) return {};
  // The whole padding goes behind the data: size 10 with multiple 8 leaves remainder 2 and adds 6,
  // giving 16.
  const AxisPadding entry{0, axis, multiple - remainder};
  return pad(tensor, std::span(&entry, 1), value);
}

}  // namespace npu_ir_common
