// Helpers shared by the slicing, striding and folding of multi-shape axes.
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

}  // namespace npu_ir_common::multi_axis
