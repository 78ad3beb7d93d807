/*
 * Each present entry is turned into strided views of the tensor that are filled with a constant.
 * The layout is first narrowed to the entry's (chip, cluster) block, then a copy of that view is
 * narrowed further for every range, along the partitioning axis and the in-slice axis. The tensor
 * is taken by value and handed back after the last fill, so the caller goes on with the returned
 * one.
 */
#include "npu-executor-common/command/parallel_memset.h"

#include <fmt/format.h>

#include <vector>

#include "base/arith.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/layout/strided_region_copy.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/axis/axis_selector.h"

namespace npu_executor_common {

using npu_ir_common::StridedShape;

namespace {

// The end of a range from the IR; one past the 64-bit range is no end any axis has.
uint64_t range_end(const npu_ir::CommandParallelMemSetRange& range) {
  const std::optional<uint64_t> end = base::checked_add(range.offset, range.size);
  if (!end) base::panic(fmt::format("cannot slice by {}..{} + {}", range.offset, range.offset, range.size));
  return *end;
}

}  // namespace

base::Result<npu_ir_common::TensorLike, base::Report> calculate_parallel_memset(
    npu_ir_common::TensorLike tensor, std::span<const std::optional<npu_ir::CommandParallelMemSet>> entries) {
  const uint64_t blocks = npu_config::global_config().num_clusters_per_execution();
  if (entries.size() != blocks) {
    base::panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", blocks, entries.size()));
  }
  const base::Result<npu_ir_common::BufferShape, base::Report> layout = tensor.shape.to_buffer_shape();
  if (!layout) base::panic_unwrap_err(layout.error().message());
  const std::size_t blocks_in_layout = VL_TRY(block_offsets(*layout)).size();
  // The elements where the tensor's views keep them: the chip, cluster and partitioning axes
  // step by their power-of-two padded sizes.
  const StridedShape whole = VL_TRY(npu_ir_common::stored_layout(*layout));
  // The chip and cluster axes come first in the layout, so this count is also the index of the
  // first axis that does not select a block.
  const std::size_t outer = layout->chip_shape.inner.size() + layout->cluster_shape.inner.size();
  // The row-major split of k below relies on this: with more entries than blocks, the remainders
  // would wrap round to a block already handled.
  if (blocks_in_layout != entries.size()) {
    base::panic(fmt::format("{} blocks of the layout for {} memset entries", blocks_in_layout, entries.size()));
  }
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (!entries[k]) continue;
    const npu_ir::CommandParallelMemSet& entry = *entries[k];
    // Block k, its chip and cluster positions counted row-major.
    StridedShape view = whole;
    // The innermost axis is peeled off first. With 2 chips of 4 clusters, entry 6 gives cluster 6
    // % 4 = 2, leaving 1, and then chip 1 % 2 = 1.
    for (std::size_t axis = outer, rest = k; axis-- > 0;) {
      const uint64_t size = view.axes[axis].size;
      view.slice_axis(axis, rest % size, rest % size + 1);
      rest /= size;
    }
    // A head position counts the axes from the front, a tail position from the back.
    const npu_ir_common::AxisSelector in_slice =
        std::visit(base::Overloaded{[](const npu_ir::axis_position::Head& head) -> npu_ir_common::AxisSelector {
                                      return npu_ir_common::IndexSelector{head.axis};
                                    },
                                    [](const npu_ir::axis_position::Tail& tail) -> npu_ir_common::AxisSelector {
                                      return npu_ir_common::LastIndexSelector{tail.axis};
                                    }},
                   static_cast<const npu_ir::AxisPosition::variant&>(entry.in_slice_axis));
    for (const npu_ir::CommandParallelMemSetInner& range : entry.ranges) {
      // Every range starts again from the block's view, since slicing the previous region further
      // would intersect the two. Where ranges overlap, the later value stays.
      StridedShape region = view;
      region.slice_axis(std::size_t{entry.partitioning_axis}, range.partitioning_range.offset,
                        range_end(range.partitioning_range));
      region.slice_axis(in_slice, range.in_slice_range.offset, range_end(range.in_slice_range));
      VL_TRY(npu_ir_common::fill_with_pad_value(tensor, std::move(region), range.value));
    }
  }
  return tensor;
}

}  // namespace npu_executor_common
