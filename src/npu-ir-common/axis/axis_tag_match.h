// Comparisons of the kind and label of two axis tags, used to match axes of different shapes.
#pragma once

#include <cstdint>

#include "npu-ir-common/axis/axis_tag.h"

namespace npu_ir_common {

// Equal tags; Label with Label of equal text; LabelStride and SparseLabelStride (in any
// pairing) of equal text. A LabelSymbolicStride matches only an equal tag.
bool has_same_label(const AxisTag& a, const AxisTag& b);
// As has_same_label, comparing base labels instead of the whole texts.
bool has_same_base_label(const AxisTag& a, const AxisTag& b);
// Equal tags; Label with Label of the same base label; LabelStride with LabelStride and
// SparseLabelStride with SparseLabelStride of equal text.
bool same_kind_and_label(const AxisTag& a, const AxisTag& b);
// SparseLabelStride with SparseLabelStride, LabelStride with LabelStride, or a Label with a
// Label or LabelStride, whose label segments are a prefix of the other's. Equality is not
// consulted.
bool label_is_prefix_of(const AxisTag& a, const AxisTag& b);
// Whether `tag` continues an axis {axis_tag, axis_size} outward: two Labels of equal text;
// two LabelStrides of equal text whose strides step over the axis (tag stride = axis tag
// stride * axis size); otherwise equal tags.
bool continues_axis(const AxisTag& tag, const AxisTag& axis_tag, uint64_t axis_size);

}  // namespace npu_ir_common
