#include "npu-executor-common/routines/padding_lists.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "npu-executor-common/routines/alignment.h"
#include "npu-executor-common/routines/axis_lookups.h"
#include "vod-izodo/indexer.h"

namespace npu_executor_common {

using npu_ir_common::AxisPadding;

std::optional<AxisPadding> single_padding(uint64_t before, uint8_t axis, uint64_t after) {
  if (before == 0 && after == 0) return std::nullopt;
  return AxisPadding{before, axis, after};
}

std::optional<AxisPadding> padding_to_multiple(uint8_t axis, uint64_t size, uint64_t alignment) {
  return single_padding(0, axis, align_up(size, alignment) - size);
}

base::Result<std::vector<AxisPadding>, base::Report> window_paddings(std::span<const WindowAxis> window,
                                                                     const npu_ir_common::BufferShape& layout) {
  std::vector<AxisPadding> list;
  for (const auto& [tag, range] : window) {
    const auto [offset, size] = range;
    const std::optional<uint64_t> position = position_of_tag(tag, layout);
    if (!position) base::panic_unwrap_none();
    const uint64_t full = layout.index(static_cast<uint8_t>(*position)).size;
    // Unsigned: offset + size past the axis would wrap the count behind the window.
    if (offset > full || size > full - offset) {
      return base::unexpected(base::Report(
          fmt::format("window of {} (offset {}, size {}) passes its axis of size {}", tag, offset, size, full)));
    }
    if (const auto entry = single_padding(offset, static_cast<uint8_t>(*position), full - offset - size)) {
      list.push_back(*entry);
    }
  }
  return list;
}

std::vector<const AxisPadding*> paddings_with_before(std::span<const AxisPadding> list) {
  std::vector<const AxisPadding*> selected;
  for (const AxisPadding& entry : list) {
    if (entry.before != 0) selected.push_back(&entry);
  }
  return selected;
}

std::vector<const AxisPadding*> paddings_with_after(std::span<const AxisPadding> list) {
  std::vector<const AxisPadding*> selected;
  for (const AxisPadding& entry : list) {
    if (entry.after != 0) selected.push_back(&entry);
  }
  return selected;
}

std::vector<ProductRange> trim_ranges(std::span<const uint64_t> starts,
                                      std::span<const npu_ir_common::TaggedAxis> axes) {
  if (starts.size() != axes.size()) vod_izodo::panic_lock_step(starts.size(), axes.size());
  std::vector<ProductRange> ranges;
  ranges.reserve(starts.size());
  for (size_t k = 0; k < starts.size(); ++k) ranges.push_back({starts[k], axes[k].size, starts[k], axes[k].size});
  return ranges;
}

std::optional<std::vector<uint64_t>> first_product_index(std::span<ProductRange> ranges) {
  std::vector<uint64_t> index;
  index.reserve(ranges.size());
  for (ProductRange& range : ranges) {
    if (range.next >= range.end) return std::nullopt;
    index.push_back(range.next++);
  }
  return index;
}

}  // namespace npu_executor_common
