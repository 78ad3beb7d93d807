// Edits of the axis lists of multi-part shapes made while vector-engine passes and lowered
// shapes are derived. Aliases of one label are removed with npu_ir_common's
// remove_aliases_labelled (and MultiShapeAxis::remove_alias, which also reaches packed axes).
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_axis.h"

namespace npu_ir {

using npu_ir_common::MultiShapeAxis;

// Removes every axis equal to one of `removed`, keeping the order of the others.
void remove_axes_in(std::vector<MultiShapeAxis>& axes, std::span<const MultiShapeAxis> removed);

// Removes every axis whose label is listed, unless the axis is fully packed. Every axis of the
// list carries a labelled tag.
void remove_labelled_unpacked_axes(std::vector<MultiShapeAxis>& axes, std::span<const std::string> labels);

// Copies of the fully packed axes before the first axis that bears the alias "ve_fp_way"
// itself (aliases of axes packed inside do not count); all of them without such an axis.
std::vector<MultiShapeAxis> packed_axes_before_fp_way(std::span<const MultiShapeAxis> axes);

// One substitution: an axis equal to `from` becomes a copy of `to`.
using AxisSubstitution = std::pair<MultiShapeAxis, MultiShapeAxis>;

// Replaces every axis of every class entry that equals the `from` of a substitution by a copy
// of its `to`. Each axis is looked up once, by its value before the call, so chains are not
// followed (a to b and b to c turn [a, b] into [b, c]). Packing, alignment and buffer settings
// stay as they are.
void substitute_axes(std::span<npu_ir_common::ClassEntry> entries, std::span<const AxisSubstitution> substitutions);

}  // namespace npu_ir
