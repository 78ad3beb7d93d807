// Helpers shared by the sources of multi-shape axes and classes (slicing, striding, folding,
// packing).
#pragma once

#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/multi/multi_shape_axis.h"

namespace npu_ir_common::multi_axis {

// The product of the volumes of the axes (1 for none), or an error past 64 bits.
base::Result<uint64_t, base::Report> product_of_volumes(std::span<const MultiShapeAxis> axes);
// "packing.is_some() (false) != true (true)": several axes must be packed and no table was given.
base::Report packing_required();
// The trailing padding of the axis's sub-shape; 0 for an axis without one.
uint64_t trailing_padding_of(const MultiShapeAxis& axis);

}  // namespace npu_ir_common::multi_axis
