// LowLevelVePassOps: a chain of vector-engine passes computed on the host. The operator's
// inputs are copied into a working table; each pass takes its main operand (an input, or the
// SRAM result of an earlier pass), its right-hand operands (an input or any earlier result;
// a VRF operand that lives in SRAM is converted to its evaluation type) and its branch log
// (an input or an earlier pass's log), lays the main operand into the pass's input shape and
// element type (zeros where the operand has no element), and runs through the pass step with
// the working table as its tensor source. Results enter the table under fresh indices; the
// last pass's main result replaces the tensor under `output`, which is written back into the
// output tensor's layout and element type. An operand the operator masks (an input before the
// first pass, an SRAM result as it is stored) is masked once into a copy under a fresh index
// (ve_pass_mask_plan), which every later pass that names it reads.
//
// Errors: "no tensor exists for {}" (the output or an input missing from the map), "no element
// exists for {}" (a result or index the table lacks, the output among them when no pass placed
// it), "failed to get MultiShape" (a masked operand without a multi-part form), the errors of
// the mask plan and of the last-axis mask, "Other types of rhs is not considered.", "cannot
// convert into multishape", and the errors of the layouts, the pass step, the reordering and
// the write-back.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_ve_pass_ops(
    const npu_ir::op::LowLevelVePassOps& op, const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
