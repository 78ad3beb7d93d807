/*
 * Copies and fills host memory through strided layouts, and cuts and merges the axes of such
 * layouts. A copy or fill takes its layouts by value and works in a fixed order: count the
 * elements, return if there are none, check the reach against the slice, simplify the axes, then
 * split off a contiguous inner run. What remains is walked offset by offset, with one run handled
 * per step. The other functions only edit or divide axis lists and touch no elements.
 */
#include "npu-ir-common/shape/strided_copy.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/shape/axis_list_edits.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir-common/shape/velmops.h"

namespace npu_ir_common {

namespace {

// Every element of the layout lies inside a slice of `length` elements.
base::Result<void, base::Report> check_inside(const StridedAxes& layout, std::size_t length, std::string_view side) {
  const std::optional<ElementRange> range = VL_TRY(element_range(layout.axes, layout.base));
  // The lowest element is tested first, so the highest is known to be non-negative when it is cast
  // to unsigned.
  if (range && (range->lowest < 0 || static_cast<uint64_t>(range->highest) >= length)) {
    return base::unexpected(base::Report(fmt::format("the {} layout {} reaches elements {} to {} of a slice of {}",
                                                     side, layout, range->lowest, range->highest, length)));
  }
  return {};
}

// The layout without tags and with its contiguous axes merged. The merge cap serves address
// sequencers; a copy on the host merges without one, so that a dense layout is one run.
void simplify(StridedAxes& layout) {
  layout.retain_tag(std::nullopt);
  layout.merge_axes(true, std::nullopt, std::numeric_limits<uint64_t>::max());
}

vod_izodo::Indexer walk(const StridedAxes& layout) {
  std::vector<size_t> sizes;
  std::vector<ptrdiff_t> strides;
  for (const StridedAxis& axis : layout.axes) {
    sizes.push_back(axis.size);
    strides.push_back(axis.stride);
  }
  // The base goes into the indexer, so its offsets index the slice directly, unlike the relative
  // ones of StridedAxes::offsets.
  return vod_izodo::Indexer(layout.base, sizes, strides);
}

// A layout without axes has no innermost axis to inspect; it counts as not contiguous and is
// handled as a run of one element.
bool ends_contiguous(const StridedAxes& layout) { return !layout.axes.empty() && layout.axes.back().stride == 1; }

}  // namespace

void StridedAxes::retain_tag(const std::optional<AxisTag>& keep) { untag_except(axes, keep); }

void StridedAxes::merge_axes(bool merge, const std::optional<AxisTag>& keep, std::optional<uint64_t> cap) {
  velmops::squeeze_axes_around(axes, merge, keep, cap);
}

void StridedAxes::merge_range(std::size_t start, std::size_t end, bool merge, bool keep_units,
                              std::optional<uint64_t> cap) {
  compact_axes(axes, start, end, merge, keep_units, cap.value_or(kDefaultFusionLimit));
}

bool StridedAxes::keep_innermost(uint64_t n) {
  if (n == 0) base::panic("the innermost block holds at least one element");
  // The number of positions the axes further out still have to supply; it stays at least 1. For
  // sizes 4, 3, 2 and n = 4, the axis of 2 is taken whole and leaves 2, then the axis of 3 is cut
  // to 2. For n = 3, the axis of 2 does not divide it and the result is false.
  uint64_t remaining = n;
  std::vector<StridedAxis> block;
  while (!axes.empty()) {
    StridedAxis axis = std::move(axes.back());
    axes.pop_back();
    if (axis.size < remaining) {
      // Must come before the remainder, which would divide by zero.
      if (axis.size == 0) base::panic(fmt::format("the axis {} of an innermost block has no positions", axis));
      if (remaining % axis.size != 0) return false;
      remaining /= axis.size;
      block.push_back(std::move(axis));
    } else {
      axis.size = remaining;
      block.push_back(std::move(axis));
      break;
    }
  }
  // The block was gathered innermost first, so the reverse iterators restore the outermost-first
  // order. The assignment also drops the outer axes that were not needed.
  axes.assign(std::make_move_iterator(block.rbegin()), std::make_move_iterator(block.rend()));
  base = 0;
  return true;
}

template <class T>
base::Result<void, base::Report> copy_strided(StridedAxes source, std::span<const T> source_elements,
                                              StridedAxes destination, std::span<T> destination_elements) {
  const uint64_t count = VL_TRY(element_count(source.axes));
  const uint64_t destination_count = VL_TRY(element_count(destination.axes));
  // Only the totals must agree, not the shapes: 2 by 6 elements can be copied into 3 by 4, paired
  // in row-major order.
  if (count != destination_count) {
    return base::unexpected(base::Report(
        fmt::format("a copy of {} source elements into {} destination elements", count, destination_count)));
  }
  // Must return before simplify, which drops axes of size 0 and would make an empty layout look as
  // if it held elements.
  if (count == 0) return {};
  if (auto inside = check_inside(source, source_elements.size(), "source"); !inside) return inside;
  if (auto inside = check_inside(destination, destination_elements.size(), "destination"); !inside) return inside;
  simplify(source);
  simplify(destination);
  uint64_t run = 1;
  if (ends_contiguous(source) && ends_contiguous(destination)) {
    // Both sides must advance by the same run, so it is the largest length dividing both inner
    // axes. Inner sizes 12 and 8 give runs of 4, leaving sizes 3 and 2 with stride 4.
    run = std::gcd(source.axes.back().size, destination.axes.back().size);
    for (StridedAxes* layout : {&source, &destination}) {
      layout->axes.back().size /= run;
      layout->axes.back().stride = static_cast<int64_t>(run);
    }
  }
  vod_izodo::Indexer from = walk(source);
  vod_izodo::Indexer to = walk(destination);
  // Testing one walk is enough: the counts are equal and both were divided by the same run, so the
  // two walks end together.
  while (!from.is_done()) {
    const T* first = source_elements.data() + from.offset();
    std::copy(first, first + run, destination_elements.data() + to.offset());
    from.step();
    to.step();
  }
  return {};
}

template <class T>
base::Result<void, base::Report> fill_strided(StridedAxes layout, T value, std::span<T> elements) {
  // As in the copy, the empty case has to leave before simplify removes its axes of size 0.
  if (VL_TRY(element_count(layout.axes)) == 0) return {};
  if (auto inside = check_inside(layout, elements.size(), "filled"); !inside) return inside;
  simplify(layout);
  uint64_t run = 1;
  if (ends_contiguous(layout)) {
    // With no second layout to match, the whole inner axis is one run and leaves the walk. Base 2
    // with sizes 3, 4 and strides 8, 1 becomes three fills of 4 elements at 2, 10 and 18.
    run = layout.axes.back().size;
    layout.axes.pop_back();
  }
  for (vod_izodo::Indexer at = walk(layout); !at.is_done(); at.step()) {
    std::fill_n(elements.data() + at.offset(), run, value);
  }
  return {};
}

#define VL_STRIDED_COPY_INSTANCES(T)                                                                      \
  template base::Result<void, base::Report> copy_strided<T>(StridedAxes, std::span<const T>, StridedAxes, \
                                                            std::span<T>);                                \
  template base::Result<void, base::Report> fill_strided<T>(StridedAxes, T, std::span<T>);
// The templates are defined in this source file, so an element type used elsewhere needs its
// instance here.
VL_STRIDED_COPY_INSTANCES(uint8_t)
VL_STRIDED_COPY_INSTANCES(uint16_t)
VL_STRIDED_COPY_INSTANCES(uint32_t)
VL_STRIDED_COPY_INSTANCES(uint64_t)
#undef VL_STRIDED_COPY_INSTANCES

std::pair<std::vector<StridedAxis>, std::vector<StridedAxis>> split_dense_inner(std::span<const StridedAxis> axes,
                                                                                uint64_t unit) {
  if (unit == 0) base::panic_remainder_by_zero();
  std::size_t start = axes.size();
  // Without an innermost stride of 1 the inner part is empty and all axes go to the outer part.
  if (start > 0 && axes.back().stride == 1) {
    --start;
    while (start > 0) {
      const StridedAxis& inner = axes[start];
      const int64_t stride = axes[start - 1].stride;
      const bool steps_over = stride == base::wrapping_mul(static_cast<int64_t>(inner.size), inner.stride);
      // The inner part grows outwards until an axis leaves a gap or its stride is a multiple of
      // the unit. For sizes 2, 4, 4 with strides 16, 4, 1 and unit 16, stride 4 joins the inner
      // part and stride 16 stops it, leaving the axis of 2 outside. Negative strides skip the unit
      // test.
      if (!steps_over || (stride >= 0 && static_cast<uint64_t>(stride) % unit == 0)) break;
      --start;
    }
  }
  return {std::vector<StridedAxis>(axes.begin(), axes.begin() + static_cast<std::ptrdiff_t>(start)),
          std::vector<StridedAxis>(axes.begin() + static_cast<std::ptrdiff_t>(start), axes.end())};
}

}  // namespace npu_ir_common
