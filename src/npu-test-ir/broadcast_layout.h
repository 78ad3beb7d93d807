// Generated values made consistent with a tensor's multi-part shape: every position along a
// broadcast axis takes one and the same value.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_test_ir {

// `values` holds one element of `type` per position of `shape` (4-bit kinds packed). The
// distinct elements (the shape's axes in one class, each broadcast axis folded to a dummy of
// size 1) are gathered from the values and spread back over every position; a shape without
// broadcast axes leaves the values as they are. The array views' errors are returned.
base::Result<npu_ir_common::IrBuffer, base::Report> repeat_along_broadcast_axes(npu_ir_common::IrBuffer values,
                                                                                const npu_ir_common::MultiShape& shape,
                                                                                const npu_ir_common::ElementType& type);

}  // namespace npu_test_ir
