/*
 * Labelled stride ranges are carved out of one axis class of a shape, and axes are found or
 * removed again by label. The add_ functions all go through split_stride_range, which may first
 * align the class and then packs the range [base, limit) under the label. remove_labelled_axis
 * relies on the index path that find_axis_path returns. Shapes are edited in place, and nothing
 * here undoes earlier steps when a later one fails.
 */
#include "npu-ir/ve_pass/pass_lanes.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/arith.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/shape/multi/multi_shape_label_packing.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeAxis;

base::Report cannot_find(std::string_view label) { return base::Report(fmt::format("cannot find {}", label)); }

// Some run of the class's innermost axes spans a multiple of `limit` elements.
bool reaches_multiple(std::span<const MultiShapeAxis> axes, uint64_t limit) {
  // The product grows from the last axis, the innermost, outwards. Volumes [3, 4, 2] with limit 8
  // give 2, then 8, and succeed; [4, 3] give 3, then 12, and fail. `limit` must not be 0, which
  // split_stride_range checks before calling.
  unsigned __int128 extent = 1;
  for (std::size_t k = axes.size(); k > 0; --k) {
    extent *= axes[k - 1].volume();
    if (extent % limit == 0) return true;
  }
  return false;
}

// The path of the first axis of the list (pre-order, packs entered) that carries the label.
bool find_path(std::span<const MultiShapeAxis> axes, std::string_view label, std::vector<uint64_t>& path) {
  for (std::size_t k = 0; k < axes.size(); ++k) {
    // The index is pushed before the axis is tested and popped only on failure, so a hit leaves
    // the whole path in place through all returns. A label on the second axis of a pack at index 3
    // gives [3, 1].
    path.push_back(k);
    if (axes[k].has_alias(label, false)) return true;
    if (const npu_ir_common::SubShape* sub = axes[k].if_sub_shape();
        sub != nullptr && find_path(sub->axes, label, path))
      return true;
    path.pop_back();
  }
  return false;
}

}  // namespace

uint64_t ve_way() { return npu_config::global_config().ve_max_access_width; }
uint64_t ve_fp_way() { return ve_way() / 2; }

base::Result<void, base::Report> split_stride_range(MultiShape& shape, AxisClass axis_class, uint64_t base,
                                                    uint64_t limit, std::string_view label, bool align_up) {
  // This has to precede the alignment test, which takes a remainder by `limit`.
  if (limit == 0) return base::unexpected(base::Report(fmt::format("the stride range of {} ends at 0", label)));
  const std::span<const MultiShapeAxis> axes = VL_TRY(shape.class_axes(axis_class));
  // Alignment is skipped when some inner run already spans a multiple of the limit, and for a
  // class without axes.
  if (align_up && !axes.empty() && !reaches_multiple(axes, limit))
    VL_TRY(shape.align_class(axis_class, npu_ir_common::WholeClassAlignment{}, limit));
  VL_TRY(npu_ir_common::pack_stride_range(shape, axis_class, base, limit,
                                          npu_ir_common::AxisTagLabel::owned(std::string(label))));
  return {};
}

base::Result<MultiShapeAxis, base::Report> remove_labelled_axis(MultiShape& shape, AxisClass axis_class,
                                                                std::string_view label) {
  std::vector<uint64_t> path = VL_TRY(find_axis_path(shape, axis_class, label));
  // The last index is the position within the innermost list; what remains after the pop is the
  // path of the list that holds the axis. An empty remainder means the class's own list.
  const auto position = static_cast<std::ptrdiff_t>(path.back());
  path.pop_back();
  const npu_ir_common::AxisListRef list = VL_TRY(shape.sub_shape_at_deep_index_mut(axis_class, path));
  // find_axis_path enters packs only, so the list is the class's or a pack's.
  std::vector<MultiShapeAxis>& axes =
      path.empty() ? *std::get<std::vector<MultiShapeAxis>*>(list) : std::get<npu_ir_common::SubShape*>(list)->axes;
  // The axis is moved out before its slot is erased. Later siblings then shift down by one, so
  // paths found earlier may no longer fit. A pack that loses its last axis here stays in the
  // shape.
  MultiShapeAxis removed = std::move(axes[static_cast<std::size_t>(position)]);
  axes.erase(axes.begin() + position);
  return removed;
}

base::Result<std::vector<uint64_t>, base::Report> find_axis_path(const MultiShape& shape, AxisClass axis_class,
                                                                 std::string_view label) {
  std::vector<uint64_t> path;
  if (!find_path(shape.axes_of_class(axis_class), label, path)) return base::unexpected(cannot_find(label));
  return path;
}

// The range starts at stride 1 and the class is not aligned first, unlike the group range below.
base::Result<void, base::Report> add_ve_way(MultiShape& shape) {
  return split_stride_range(shape, AxisClass::InSlice, 1, ve_way(), kVeWay, false);
}

base::Result<void, base::Report> add_ve_fp_way(MultiShape& shape) {
  return split_stride_range(shape, AxisClass::InSlice, 1, ve_fp_way(), kVeFpWay, false);
}

// The group range is split off before the way range. A count of 8 labels strides 8 to 16 as the
// group; a count of 0 makes the limit 0 and is refused by split_stride_range. The other two
// options add the way range only.
base::Result<void, base::Report> add_group_and_ve_way(MultiShape& shape, const AugBranch& option) {
  if (const auto* count = std::get_if<aug_branch::WithCount>(&option)) {
    const std::optional<uint64_t> limit = base::checked_mul(count->group_size, uint64_t{2});
    if (!limit) return base::unexpected(base::Report(fmt::format("the group size {} is too large", count->group_size)));
    VL_TRY(split_stride_range(shape, AxisClass::InSlice, count->group_size, *limit, kGroup, true));
  }
  return add_ve_way(shape);
}

}  // namespace npu_ir
