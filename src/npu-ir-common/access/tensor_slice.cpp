#include "npu-ir-common/access/tensor_slice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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
    if (entry.size == 0 && (entry.start == 0 || entry.start == axis.size)) {
      // An empty selection at either end of the axis, which the axis's own slice refuses,
      // empties it where it is. Inside the axis the offset moves to the selection's start, as
      // for any other selection.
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

// The positions an entry keeps on an axis, as the half-open range the array slice walks (from
// its far end for a negative step). A zero step or a selection past the end of the axis is a
// broken precondition of the caller, raised only where the copy walks the range: a later entry
// for the same axis replaces it, and the size test of every entry and the view of the source
// come first.
struct AxisRange {
  vod_izodo::AxisSlice slice;
  std::optional<std::string> broken;
};

base::Result<AxisRange, base::Report> entry_range(const SliceEntry& entry, uint64_t length) {
  if (entry.size > length) {
    return base::unexpected(base::Report("sliced size must be smaller or equal to original size"));
  }
  if (entry.size == 0) return AxisRange{{0, 0, 1}, std::nullopt};
  if (entry.step == 0) return AxisRange{{0, 0, 1}, "assertion failed: step != 0"};
  const uint64_t first = std::min(entry.start, length - 1);
  const uint64_t step_magnitude =
      entry.step < 0 ? 0 - static_cast<uint64_t>(entry.step) : static_cast<uint64_t>(entry.step);
  const std::optional<uint64_t> reach = base::checked_mul(step_magnitude, entry.size - 1);
  if (entry.step > 0) {
    const std::optional<uint64_t> last = reach ? base::checked_add(first, *reach) : std::nullopt;
    if (!last || *last >= length) {
      return AxisRange{{0, 0, 1},
                       fmt::format("slice of axis {} from {} by step {} for {} positions runs past its {} positions",
                                   entry.axis, first, entry.step, entry.size, length)};
    }
    return AxisRange{{static_cast<int64_t>(first), static_cast<int64_t>(*last + 1), entry.step}, std::nullopt};
  }
  // Below position 0 the array slice would count from the end of the axis: the data would no
  // longer match the sliced shape.
  if (!reach || *reach > first) {
    return base::unexpected(
        base::Report(fmt::format("slice of axis {} from {} by step {} for {} positions reaches below position 0",
                                 entry.axis, first, entry.step, entry.size)));
  }
  return AxisRange{{static_cast<int64_t>(first - *reach), static_cast<int64_t>(first + 1), entry.step}, std::nullopt};
}

base::Result<void, base::Report> slice_copied(TensorLike& tensor, std::span<const SliceEntry> entries) {
  const std::vector<uint64_t> sizes = tensor.shape.to_sizes();
  std::vector<AxisRange> ranges;
  for (const uint64_t size : sizes) ranges.push_back({{0, static_cast<int64_t>(size), 1}, std::nullopt});
  Shape sliced = tensor.shape;
  for (const SliceEntry& entry : entries) {
    if (entry.axis >= sizes.size()) panic_axis_past_rank(entry.axis, sizes.size());
    ranges[entry.axis] = VL_TRY(entry_range(entry, sizes[entry.axis]));
    sliced.index_mut(AxisIndex{entry.axis}) = entry.size;
  }
  std::vector<vod_izodo::AxisSlice> walked;
  for (const AxisRange& range : ranges) walked.push_back(range.slice);
  const bool packed = is_packed_int4(tensor.element_type.kind());
  const bool compact = VL_TRY(sliced.is_compact());
  return visit_element_type(tensor.element_type.kind(),
                            [&]<class T>(std::type_identity<T>) -> base::Result<void, base::Report> {
                              // Bool data moves as its stored bytes: a bool array would hold each byte's truth.
                              using Moved = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
                              base::NdArray<Moved> selected;
                              {
                                // Packed 4-bit data is read one value a byte; the source shares the tensor's memory.
                                // Its decoded form needs a single per-tensor parameter, refused here as an error.
                                if (packed) VL_TRY(tensor.check_per_tensor_quantization());
                                const TensorLike source = TensorLike(tensor).into_int4_decoded();
                                base::NdView<Moved> values;
                                if constexpr (std::is_same_v<T, bool>) {
                                  VL_TRY(source.view<T>());
                                  values = VL_TRY(source.view_unchecked<Moved>());
                                } else {
                                  values = VL_TRY(source.view<T>());
                                }
                                for (const AxisRange& range : ranges) {
                                  if (range.broken) base::panic(*range.broken);
                                }
                                selected = vod_izodo::slice_array(values, walked);
                              }
                              if (!packed && compact) {
                                tensor.shape = std::move(sliced);
                                return tensor.set_owned_array(std::move(selected));
                              }
                              if constexpr (std::is_same_v<T, bool>) {
                                // Written through a view of the bytes, which copies them without reading them.
                                const std::span<const std::byte> bytes =
                                    std::as_bytes(std::as_const(selected).elements());
                                const base::NdLayout layout = base::row_major_layout(selected.shape());
                                return tensor.write_array(base::NdView<bool>::over_bytes(bytes, layout).value());
                              } else {
                                return tensor.write_array(selected.view());
                              }
                            });
}

}  // namespace

base::Result<void, base::Report> slice(TensorLike& tensor, std::span<const SliceEntry> entries) {
  if (const StridedShape* strided = tensor.shape.get_if<StridedShape>()) {
    return slice_strided(tensor, *strided, entries);
  }
  return slice_copied(tensor, entries);
}

base::Result<std::vector<SliceEntry>, base::Report> slice_entries_from_lists(std::span<const uint64_t> starts,
                                                                             std::span<const uint64_t> sizes,
                                                                             std::span<const int64_t> steps) {
  const std::size_t count = std::min({starts.size(), sizes.size(), steps.size()});
  if (!fits_axis_numbers(count)) {
    return base::unexpected(
        base::Report(fmt::format("cannot slice {} axes: an axis number is one byte", count)));
  }
  std::vector<SliceEntry> entries;
  for (std::size_t k = 0; k < count; ++k) {
    entries.push_back(SliceEntry{static_cast<uint8_t>(k), starts[k], sizes[k], steps[k]});
  }
  return entries;
}

base::Result<void, base::Report> slice_to_sizes(TensorLike& tensor, std::span<const uint64_t> sizes) {
  // Checked before the first cut, so that a refused call leaves the tensor as it was.
  if (!fits_axis_numbers(sizes.size())) {
    return base::unexpected(
        base::Report(fmt::format("cannot cut {} axes to sizes: an axis number is one byte", sizes.size())));
  }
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
