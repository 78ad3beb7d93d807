// Rewritten axis tags: relabelling, suffixes, base tags, strides, and the tags of merged and
// split axes. Every operation returns a new tag; "nullopt" means the operation does not apply
// to the variant, and the caller decides.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "npu-ir-common/axis/axis_tag.h"

namespace npu_ir_common {

// The same variant with the label replaced (stride, symbolic stride and sparse axis kept).
std::optional<AxisTag> with_label(const AxisTag& tag, AxisTagLabel label);
// The label followed by "/f" or "/w".
std::optional<AxisTag> with_f_suffix(const AxisTag& tag);
std::optional<AxisTag> with_w_suffix(const AxisTag& tag);
// A labelled tag whose label is longer than one byte and ends with "/f" or "/w".
bool has_f_suffix(const AxisTag& tag);
bool has_w_suffix(const AxisTag& tag);

// The base tag: the label cut to its base label and the stride reset to 1 (the constant 1
// for LabelSymbolicStride); unlabelled tags are copied.
AxisTag truncate_label(const AxisTag& tag);
// A tag that carries the stride: Label becomes LabelStride of the base label; LabelStride and
// SparseLabelStride get the stride in place of theirs; LabelSymbolicStride gets its constant.
std::optional<AxisTag> with_stride(const AxisTag& tag, uint64_t stride);

// The tag of the one axis that replaces an outer and an inner adjacent axis.
std::optional<AxisTag> merge(const AxisTag& outer, const AxisTag& inner);
// The (outer, inner) tags of an axis split so that the inner axis has `factor` elements.
std::pair<AxisTag, AxisTag> split_outer_inner(const AxisTag& tag, uint64_t factor);

}  // namespace npu_ir_common
