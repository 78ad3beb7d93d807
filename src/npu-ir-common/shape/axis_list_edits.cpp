#include "npu-ir-common/shape/axis_list_edits.h"

#include <algorithm>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "base/panic.h"

namespace npu_ir_common {

void insert_zero_stride_axis(std::vector<StridedAxis>& axes, std::size_t index, uint64_t size, AxisTag tag) {
  const auto position = static_cast<std::ptrdiff_t>(std::min(index, axes.size()));
  axes.insert(axes.begin() + position, StridedAxis{std::move(tag), size, 0});
}

bool split_axis_at(std::vector<StridedAxis>& axes, std::size_t index, uint64_t inner) {
  if (index >= axes.size()) return false;
  std::optional<StridedAxis> outer = axes[index].split_inner(inner);
  if (!outer) return false;
  axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(index), std::move(*outer));
  return true;
}

void untag_except(std::vector<StridedAxis>& axes, const std::optional<AxisTag>& keep) {
  auto kept = axes.end();
  if (keep) {
    kept = std::find_if(axes.begin(), axes.end(), [&](const StridedAxis& axis) { return axis.tag == *keep; });
    if (kept == axes.end()) base::panic_unwrap_none();
  }
  for (auto it = axes.begin(); it != axes.end(); ++it) {
    if (it != kept) it->tag = NoneTag{};
  }
}

void compact_axes(std::vector<StridedAxis>& axes, std::size_t start, std::size_t end, bool fuse, bool keep_units,
                  uint64_t limit) {
  if (start > end || end > axes.size()) {
    base::panic(fmt::format("range {}..{} is outside the {} axes", start, end, axes.size()));
  }
  std::vector<StridedAxis> compacted;
  for (std::size_t i = start; i < end; ++i) {
    StridedAxis& axis = axes[i];
    if (axis.size < 2 && !keep_units) continue;
    if (fuse && !compacted.empty() && axis.merge_outer(compacted.back(), limit)) {
      compacted.back() = std::move(axis);
    } else {
      compacted.push_back(std::move(axis));
    }
  }
  const auto first = axes.begin() + static_cast<std::ptrdiff_t>(start);
  axes.erase(first, axes.begin() + static_cast<std::ptrdiff_t>(end));
  axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(start), std::make_move_iterator(compacted.begin()),
              std::make_move_iterator(compacted.end()));
}

void compact_around(std::vector<StridedAxis>& axes, bool fuse, std::optional<std::size_t> kept, uint64_t limit) {
  if (kept && *kept < axes.size()) {
    compact_axes(axes, *kept + 1, axes.size(), fuse, false, limit);
    compact_axes(axes, 0, *kept, fuse, false, limit);
  } else {
    compact_axes(axes, 0, axes.size(), fuse, false, limit);
  }
}

}  // namespace npu_ir_common
