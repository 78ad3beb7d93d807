// The tensor register-file sequencer of a tensor-unit pass: the register file's contents (one
// window per slice of the system) turned into the filter tensor the dot-product engine reads,
// one filter row per MAC row. For most element types the filter is a strided view of the
// register-file bytes; packed 4-bit filters read without widening are gathered into a buffer
// of one value a byte.
#pragma once

#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct TensorRegisterFileSequencer;
}

namespace npu_executor_common {

// The read projection with one axis per MAC row axis (more than one row), in declaration order,
// at the position in front of the read's tail: the last strides over one slice volume
// (`slice_volume`), each earlier one over all later rows. Error: "invalid output tail shape".
base::Result<npu_ir_common::StridedAxes, base::Report> mac_row_projection(
    const npu_ir::TensorRegisterFileSequencer& sequencer, uint64_t slice_volume);

// Errors: the output shape's, "invalid output tail shape", a negative offset ("out of range
// integral type conversion attempted"), the filter tensor's. Stops: element types the
// sequencer does not read ("internal error: entered unreachable code"), no slices, a register file not of whole elements or slices, a layout
// reaching past it, a gathered byte outside its slice window.
base::Result<npu_ir_common::TensorLike, base::Report> calculate_tensor_register_file_sequencer(
    const npu_ir::TensorRegisterFileSequencer& sequencer, const npu_ir_common::IrBuffer& register_file);

}  // namespace npu_executor_common
