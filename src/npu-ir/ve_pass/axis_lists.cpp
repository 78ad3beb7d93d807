/*
 * Axis lists are edited in place by value comparison, label or packing, except for the packed
 * prefix, which is returned as copies.
 */
#include "npu-ir/ve_pass/axis_lists.h"

#include <algorithm>

#include "npu-ir-common/shape/multi/axis_alias.h"

namespace npu_ir {

void remove_axes_in(std::vector<MultiShapeAxis>& axes, std::span<const MultiShapeAxis> removed) {
  std::erase_if(axes, [&](const MultiShapeAxis& axis) {
    return std::find(removed.begin(), removed.end(), axis) != removed.end();
  });
}

void remove_labelled_unpacked_axes(std::vector<MultiShapeAxis>& axes, std::span<const std::string> labels) {
  std::erase_if(axes, [&](const MultiShapeAxis& axis) {
    // The label is read before the packing test, so even a fully packed axis that will be kept
    // needs a labelled tag.
    const npu_ir_common::AxisTagLabel label = axis.label();
    const bool listed = std::find(labels.begin(), labels.end(), label.text()) != labels.end();
    return listed && !axis.is_fully_packed();
  });
}

std::vector<MultiShapeAxis> packed_axes_before_fp_way(std::span<const MultiShapeAxis> axes) {
  std::vector<MultiShapeAxis> packed;
  for (const MultiShapeAxis& axis : axes) {
    // This test comes before the packing test, so the axis bearing the alias is left out even when
    // it is fully packed itself.
    if (npu_ir_common::contains_label(axis.aliases(), "ve_fp_way")) break;
    if (axis.is_fully_packed()) packed.push_back(axis);
  }
  return packed;
}

void substitute_axes(std::span<npu_ir_common::ClassEntry> entries, std::span<const AxisSubstitution> substitutions) {
  for (npu_ir_common::ClassEntry& entry : entries) {
    for (MultiShapeAxis& axis : entry.axes) {
      // When two substitutions share a `from`, the first in the list wins. The search ends before
      // the axis is overwritten.
      const auto match = std::find_if(substitutions.begin(), substitutions.end(),
                                      [&](const AxisSubstitution& substitution) { return substitution.first == axis; });
      if (match != substitutions.end()) axis = match->second;
    }
  }
}

}  // namespace npu_ir
