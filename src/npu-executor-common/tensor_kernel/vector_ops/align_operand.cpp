/*
 * Turns an operand's view layout into one whose axes follow a target shape, matching axes by tag
 * and touching no element. The partitioning axes are compared first, then the inner axes are
 * permuted, then unit axes are filled in. Only sizes and strides move; the offset passes through,
 * so the result describes the same storage as the layout given.
 */
#include "npu-executor-common/tensor_kernel/vector_ops/align_operand.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/panic.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "vod-izodo/permutation.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::Shape;

struct Partitioning {
  size_t outer = 0;
  size_t count = 0;
};

Partitioning partitioning_of(const Shape& shape) {
  if (!shape.is_partitioned()) return {};
  return {shape.partitioning_outermost_index(), shape.partitioning_ndim()};
}

bool same_tag(const AxisTag* a, const AxisTag* b) { return *a == *b; }

bool tag_among(const AxisTag* tag, const std::vector<const AxisTag*>& tags) {
  return std::ranges::any_of(tags, [&](const AxisTag* other) { return same_tag(tag, other); });
}

bool partitioning_axes_agree(const Shape& input, const Shape& target, Partitioning partitioning,
                             const std::vector<const AxisTag*>& input_tags,
                             const std::vector<const AxisTag*>& target_tags) {
  // The caller checks that the partitioning fits both tag lists only after this call, so the loop
  // stops at the shorter list to keep both lookups in range.
  const size_t shorter = std::min(input_tags.size(), target_tags.size());
  for (size_t i = 0; i < partitioning.count && partitioning.outer + i < shorter; ++i) {
    const npu_ir_common::AxisIndex axis{static_cast<uint8_t>(i)};
    if (input.axis_size(axis) != target.axis_size(axis)) return false;
    const size_t at = partitioning.outer + i;
    // An input axis tagged None accepts whatever tag the target has there, but its size has
    // already had to match.
    if (!input_tags[at]->is_none() && !same_tag(input_tags[at], target_tags[at])) return false;
  }
  return true;
}

}  // namespace

base::Result<base::NdLayout, base::Report> align_operand(const Shape& input, const Shape& target,
                                                         base::NdLayout layout) {
  const std::vector<const AxisTag*> input_tags = input.iter_axis_tags();
  const std::vector<const AxisTag*> target_tags = target.iter_axis_tags();
  if (layout.rank() != input_tags.size()) {
    return base::unexpected(base::Report(
        fmt::format("a view of rank {} cannot stand for the shape {}", layout.rank(), input)));
  }
  const Partitioning partitioning = partitioning_of(input);
  const bool compatible = partitioning_of(target).count == partitioning.count &&
                          partitioning_axes_agree(input, target, partitioning, input_tags, target_tags);
  if (!compatible) {
    return base::unexpected(base::Report(
        fmt::format("partitioning shapes are not compatible(input: {}, target: {})", input, target)));
  }
  // Axes before this index keep their place. With outer 1 and count 2 it is 3, so axes 0 to 2 stay
  // and the rest are permuted; an unpartitioned input gives 0 and all its axes are permuted. The
  // check below also keeps the iterator arithmetic on input_tags in range.
  const size_t kept = partitioning.outer + partitioning.count;
  if (input_tags.size() < kept || target_tags.size() < kept) base::panic_assertion_failed("partitioning within the axes");

  // Target tags the input lacks are left out here, because the permutation needs both sequences to
  // hold the same tags; the last loop adds them back as unit axes.
  std::vector<const AxisTag*> wanted;
  for (size_t q = kept; q < target_tags.size(); ++q) {
    if (tag_among(target_tags[q], input_tags)) wanted.push_back(target_tags[q]);
  }
  const std::vector<const AxisTag*> inner(input_tags.begin() + static_cast<ptrdiff_t>(kept), input_tags.end());
  const vod_izodo::Permutation inner_order = VL_TRY(vod_izodo::permutation_between(inner, wanted, same_tag));

  base::NdLayout aligned{.shape = {}, .strides = {}, .offset = layout.offset};
  auto take_axis = [&](size_t axis) {
    aligned.shape.push_back(layout.shape[axis]);
    aligned.strides.push_back(layout.strides[axis]);
  };
  for (size_t axis = 0; axis < kept; ++axis) take_axis(axis);
  // Positions count from the first inner axis, hence the added kept.
  for (const size_t position : inner_order) take_axis(kept + position);
  // Ascending order matters: when q is reached, the slots before it are final. With nothing kept,
  // input tags A, C and target tags A, B, C, the layout holds A, C and q = 1 inserts the unit axis
  // between them.
  for (size_t q = kept; q < target_tags.size(); ++q) {
    if (tag_among(target_tags[q], input_tags)) continue;
    aligned.shape.insert(aligned.shape.begin() + static_cast<ptrdiff_t>(q), 1);
    aligned.strides.insert(aligned.strides.begin() + static_cast<ptrdiff_t>(q), 0);
  }
  return aligned;
}

}  // namespace npu_executor_common
