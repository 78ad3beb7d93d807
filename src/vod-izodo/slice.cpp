/*
 * Decides whether a slice request can be copied by rows and resolves the positions of one that
 * cannot. slice_array asks allows_row_copy, then rows_within, and only then row_copy_shape; a
 * request that fails either check goes through resolve_slice axis by axis.
 */
#include "vod-izodo/slice.h"

#include <algorithm>

#include "base/panic.h"

namespace vod_izodo {

bool allows_row_copy(std::span<const AxisSlice> slices) {
  // The size test runs first, so first(3) and slices[3] stay in range.
  return slices.size() == 4 && std::ranges::all_of(slices, [](const AxisSlice& s) { return s.end.has_value(); }) &&
         std::ranges::all_of(slices.first(3), [](const AxisSlice& s) { return s.step > 0; }) && slices[3].step == 1;
}

ResolvedSlice resolve_slice(const AxisSlice& slice, size_t length) {
  // A negative position counts from the end; one still negative compares as a huge value.
  const auto position = [length](int64_t value) {
    return value < 0 ? static_cast<size_t>(value) + length : static_cast<size_t>(value);
  };
  const size_t start = position(slice.start);
  if (start > length) base::panic_assertion_failed("start <= axis_len");
  const size_t end = slice.end ? position(*slice.end) : length;
  if (end > length) base::panic_assertion_failed("end <= axis_len");
  if (slice.step == 0) base::panic_assertion_failed("step != 0");
  return {start, std::max(start, end), slice.step};
}

bool rows_within(std::span<const size_t> shape, std::span<const AxisSlice> slices) {
  if (shape.size() != slices.size()) return false;
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    const AxisSlice& slice = slices[axis];
    if (slice.start < 0 || static_cast<size_t>(slice.start) > shape[axis] || !slice.end || *slice.end < 0 ||
        static_cast<size_t>(*slice.end) > shape[axis]) {
      return false;
    }
  }
  return true;
}

base::NdDims row_copy_shape(std::span<const AxisSlice> slices) {
  base::NdDims shape;
  for (const AxisSlice& slice : slices) {
    const int64_t start = slice.start;
    const int64_t end = *slice.end;
    // Counts the positions: 1 to 8 by 3 gives (8 - 1 - 1) / 3 + 1 = 3. Empty ranges are split off
    // because division truncates: -1 / 3 + 1 would give 1.
    shape.push_back(end > start ? static_cast<size_t>((end - start - 1) / slice.step + 1) : 0);
  }
  return shape;
}

}  // namespace vod_izodo
