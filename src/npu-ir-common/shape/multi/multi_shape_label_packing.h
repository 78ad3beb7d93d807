// Grouping a class's axes under a pack label by their strides, and dissolving such groups again.
// A labelled group is the axis of the class that carries the label among its own aliases.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_class.h"
#include "npu-ir-common/axis/axis_tag_label.h"

namespace npu_ir_common {

struct MultiShape;
struct MultiShapeAxis;

// Packs the axes of the class whose strides lie in [base_stride, limit_stride) into one axis
// carrying `label`, cutting an axis at either stride where it falls inside one; an empty range
// becomes a unit axis carrying the label. Errors: the class is absent or empty ("Trying to pack
// in empty class"), a base stride of 0, a limit that is no multiple of the base
// ("limit_stride % base_stride (..) != 0 (0)"). Gives the labelled axis.
base::Result<const MultiShapeAxis*, base::Report> pack_stride_range(MultiShape& shape, AxisClass axis_class,
                                                                    uint64_t base_stride, uint64_t limit_stride,
                                                                    AxisTagLabel label);

// Every axis of the class carrying the label among its own aliases loses it, and a pack among
// them is dissolved into its axes where nothing else holds it together (MultiShapeAxis::unpack).
// The class_axes error for an absent class.
base::Result<void, base::Report> unpack_label(MultiShape& shape, AxisClass axis_class, std::string_view label);

}  // namespace npu_ir_common
