/*
 * Flattens groups of axes into one walk and derives sizes, volumes, strides and index lists from
 * it. The helpers keep no state; those that extend a list append to the caller's vector and leave
 * its earlier entries alone.
 */
#include "npu-executor-common/tu_stages/axis_lists.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_executor_common {

using npu_ir_common::TaggedAxis;

// The pointers refer to the axes inside the groups, so the result must not outlive the storage
// behind them.
std::vector<const TaggedAxis*> collect_axis_refs(AxisGroups groups) {
  std::vector<const TaggedAxis*> refs;
  for (const std::span<const TaggedAxis> group : groups) {
    for (const TaggedAxis& axis : group) refs.push_back(&axis);
  }
  return refs;
}

std::vector<const TaggedAxis*> collect_axes_contained(AxisGroups groups, const npu_ir_common::BufferShape& shape) {
  std::vector<const TaggedAxis*> refs = collect_axis_refs(groups);
  std::erase_if(refs, [&](const TaggedAxis* axis) { return !shape.contains_axis(*axis); });
  return refs;
}

// Stops at the first axis that is missing from the shape; empty groups give false.
bool find_axis_not_contained(AxisGroups groups, const npu_ir_common::BufferShape& shape) {
  return std::ranges::any_of(groups, [&](std::span<const TaggedAxis> group) {
    return std::ranges::any_of(group, [&](const TaggedAxis& axis) { return !shape.contains_axis(axis); });
  });
}

std::vector<uint64_t> collect_axis_sizes(AxisGroups groups) {
  std::vector<uint64_t> sizes;
  for (const TaggedAxis* axis : collect_axis_refs(groups)) sizes.push_back(axis->size);
  return sizes;
}

std::vector<uint64_t> gather_axis_sizes(std::span<const std::size_t> positions, std::span<const TaggedAxis> axes) {
  std::vector<uint64_t> sizes;
  sizes.reserve(positions.size());
  for (const std::size_t position : positions) {
    if (position >= axes.size()) {
      base::panic_index_out_of_bounds(std::to_string(axes.size()), std::to_string(position));
    }
    sizes.push_back(axes[position].size);
  }
  return sizes;
}

base::Result<uint64_t, base::Report> innermost_volume(AxisGroups groups, std::size_t n) {
  const std::vector<uint64_t> sizes = collect_axis_sizes(groups);
  uint64_t volume = 1;
  // The min keeps the start index from wrapping when n exceeds the axis count. Sizes [2, 3, 4]
  // give 12 for n = 2, 24 for n = 5 and 1 for n = 0.
  for (std::size_t k = sizes.size() - std::min(n, sizes.size()); k < sizes.size(); ++k) {
    const std::optional<uint64_t> product = base::checked_mul(volume, sizes[k]);
    if (!product) return base::unexpected(base::Report("the innermost axes' volume passes 64 bits"));
    volume = *product;
  }
  return volume;
}

base::Result<std::vector<uint64_t>, base::Report> suffix_strides(std::span<const int64_t> sizes, uint64_t base,
                                                                 std::size_t leading) {
  // Strides come innermost first: sizes [2, 3, 4] with base 1 and leading 1 give [1, 4, 12], and
  // leading 0 adds 24. With no sizes left to multiply, the base alone is returned.
  std::vector<uint64_t> strides{base};
  for (std::size_t k = sizes.size(); k > leading; --k) {
    const int64_t size = sizes[k - 1];
    // Checked before the cast, which would turn a negative size into a huge unsigned one.
    if (size < 0) base::panic("out of range integral type conversion attempted");
    const std::optional<uint64_t> stride = base::checked_mul(strides.back(), static_cast<uint64_t>(size));
    if (!stride) {
      return base::unexpected(
          base::Report(fmt::format("the stride over {} axes passes 64 bits", sizes.size() - k + 1)));
    }
    strides.push_back(*stride);
  }
  return strides;
}

std::vector<std::size_t> range_without(IndexRange range, std::span<const std::size_t> excluded) {
  std::vector<std::size_t> out;
  // With shift 0 no index lies below the shift, so each one is looked up in the excluded list as
  // it is.
  extend_range_without_shifted(out, range, 0, excluded);
  return out;
}

void extend_range_without_shifted(std::vector<std::size_t>& out, IndexRange range, std::size_t shift,
                                  std::span<const std::size_t> excluded) {
  for (std::size_t i = range.first; i < range.second; ++i) {
    // An index below the shift has no shifted counterpart to exclude.
    if (i < shift || std::ranges::find(excluded, i - shift) == excluded.end()) out.push_back(i);
  }
}

std::vector<std::size_t> collect_range_then_list(std::optional<IndexRange> range,
                                                 std::optional<std::span<const std::size_t>> list) {
  // An absent, empty or reversed range counts as 0, which keeps the subtraction from wrapping and
  // the range from being read below.
  const std::size_t count = range && range->second > range->first ? range->second - range->first : 0;
  const std::size_t listed = list ? list->size() : 0;
  if (!base::checked_add(count, listed)) base::panic_overflow("add");
  std::vector<std::size_t> out;
  out.reserve(count + listed);
  for (std::size_t i = 0; i < count; ++i) out.push_back(range->first + i);
  if (list) out.insert(out.end(), list->begin(), list->end());
  return out;
}

std::vector<std::size_t> second_components(std::span<const IndexPair> pairs) {
  std::vector<std::size_t> out;
  extend_second_components(out, pairs);
  return out;
}

void extend_second_components(std::vector<std::size_t>& out, std::span<const IndexPair> pairs) {
  for (const IndexPair& pair : pairs) out.push_back(pair.second);
}

// The pairs are taken by value, so a caller may pass a copy of the very list being extended. The
// index addition wraps on overflow instead of stopping; the key is kept unshifted.
void extend_pairs_shifted(std::vector<IndexPair>& out, std::vector<IndexPair> pairs, std::size_t shift) {
  for (const auto& [key, index] : pairs) out.emplace_back(key, base::wrapping_add(index, shift));
}

}  // namespace npu_executor_common
