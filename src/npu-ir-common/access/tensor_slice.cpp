#include "npu-ir-common/access/tensor_slice.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/arith.h"
#include "base/debug.h"
#include "base/nd_array.h"
#include "base/panic.h"
#include "npu-ir-common/element/element_host_type.h"
#include "vod-izodo/slice.h"

namespace npu_ir_common {

namespace {

[[noreturn]] void panic_axis_past_rank(uint8_t axis, std::size_t rank) {
  base::panic_index_out_of_bounds(std::to_string(rank), std::to_string(axis));
}

// The view path: each entry narrows the working copy of the axes; the tensor takes it only when
// every entry passed.
base::Result<void, base::Report> slice_strided(TensorLike& tensor, const StridedShape& shape,
                                               std::span<const SliceEntry> entries) {
  StridedShape working = shape;
  for (const SliceEntry& entry : entries) {
    if (entry.step != 1) return base::unexpected(base::Report("step != 1 is not supported, use stride()"));
    if (entry.axis >= working.axes.size()) panic_axis_past_rank(entry.axis, working.axes.size());
    StridedAxis& axis = working.axes[entry.axis];
    if (entry.size == 0 && entry.start <= axis.size) {
      // An empty selection addresses nothing; the offset stays where it was.
      axis.size = 0;
      continue;
    }
    const std::optional<uint64_t> end = base::checked_add(entry.start, entry.size);
    if (!end) base::panic_overflow("add");
    // Refuses a range outside the axis with its own message.
    working.slice_axis(std::size_t{entry.axis}, entry.start, *end);
  }
  tensor.shape = Shape(std::move(working));
  return {};
}

// The positions an entry keeps on an axis of `length`, as the half-open range the array slice
// walks (from its far end for a negative step).
base::Result<vod_izodo::AxisSlice, base::Report> entry_range(const SliceEntry& entry, uint64_t length) {
  if (entry.size > length) {
    return base::unexpected(base::Report("sliced size must be smaller or equal to original size"));
  }
  if (entry.size == 0) return vod_izodo::AxisSlice{0, 0, 1};
  if (entry.step == 0) base::panic_assertion_failed("step != 0");
  const uint64_t first = std::min(entry.start, length - 1);
  const uint64_t step_magnitude =
      entry.step < 0 ? 0 - static_cast<uint64_t>(entry.step) : static_cast<uint64_t>(entry.step);
  const std::optional<uint64_t> reach = base::checked_mul(step_magnitude, entry.size - 1);
  if (entry.step > 0) {
    const std::optional<uint64_t> last = reach ? base::checked_add(first, *reach) : std::nullopt;
    if (!last || *last >= length) {
      base::panic(fmt::format("slice of axis {} from {} by step {} for {} positions runs past its {} positions",
                              entry.axis, first, entry.step, entry.size, length));
    }
    return vod_izodo::AxisSlice{static_cast<int64_t>(first), static_cast<int64_t>(*last + 1), entry.step};
  }
  // Below position 0 the array slice would count from the end of the axis: the data would no
  // longer match the sliced shape.
  if (!reach || *reach > first) {
    return base::unexpected(
        base::Report(fmt::format("slice of axis {} from {} by step {} for {} positions reaches below position 0",
                                 entry.axis, first, entry.step, entry.size)));
  }
  return vod_izodo::AxisSlice{static_cast<int64_t>(first - *reach), static_cast<int64_t>(first + 1), entry.step};
}

base::Result<void, base::Report> slice_copied(TensorLike& tensor, std::span<const SliceEntry> entries) {
  const std::vector<uint64_t> sizes = tensor.shape.to_sizes();
  std::vector<vod_izodo::AxisSlice> ranges;
  for (const uint64_t size : sizes) ranges.push_back({0, static_cast<int64_t>(size), 1});
  Shape sliced = tensor.shape;
  for (const SliceEntry& entry : entries) {
    if (entry.axis >= sizes.size()) panic_axis_past_rank(entry.axis, sizes.size());
    ranges[entry.axis] = VL_TRY(entry_range(entry, sizes[entry.axis]));
    sliced.index_mut(AxisIndex{entry.axis}) = entry.size;
  }
  const bool packed = is_packed_int4(tensor.element_type.kind());
  const bool compact = VL_TRY(sliced.is_compact());
  return visit_element_type(tensor.element_type.kind(),
                            [&]<class T>(std::type_identity<T>) -> base::Result<void, base::Report> {
                              base::NdArray<T> selected;
                              {
                                // Packed 4-bit data is read one value a byte; the source shares the tensor's memory.
                                const TensorLike source = TensorLike(tensor).into_int4_decoded();
                                const base::NdView<T> values = VL_TRY(source.view<T>());
                                selected = vod_izodo::slice_array(values, ranges);
                              }
                              if (!packed && compact) {
                                tensor.shape = std::move(sliced);
                                return tensor.set_owned_array(std::move(selected));
                              }
                              return tensor.write_array(selected.view());
                            });
}

}  // namespace

base::Result<void, base::Report> slice(TensorLike& tensor, std::span<const SliceEntry> entries) {
  if (const StridedShape* strided = tensor.shape.get_if<StridedShape>()) {
    return slice_strided(tensor, *strided, entries);
  }
  return slice_copied(tensor, entries);
}

std::vector<SliceEntry> slice_entries_from_lists(std::span<const uint64_t> starts, std::span<const uint64_t> sizes,
                                                 std::span<const int64_t> steps) {
  const std::size_t count = std::min({starts.size(), sizes.size(), steps.size()});
  std::vector<SliceEntry> entries;
  for (std::size_t k = 0; k < count; ++k) {
    entries.push_back(SliceEntry{static_cast<uint8_t>(k), starts[k], sizes[k], steps[k]});
  }
  return entries;
}

base::Result<void, base::Report> slice_to_sizes(TensorLike& tensor, std::span<const uint64_t> sizes) {
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    const SliceEntry entry{static_cast<uint8_t>(k), 0, sizes[k], 1};
    VL_TRY(slice(tensor, std::span(&entry, 1)));
  }
  return {};
}

base::Result<void, base::Report> set_shape_dims(TensorLike& tensor, std::vector<uint64_t> sizes) {
  return tensor.set_shape(UnlabeledShape{std::move(sizes)});
}

}  // namespace npu_ir_common
