// The host model of one tensor-unit command of the second-generation chip: the buffers the
// command reads are gathered from the graph's tensors, the buffers it writes are allocated
// (zero-filled) in slot order, a shared input pre-fills the first, the command's kind runs, and
// the slots are handed back. The tensor map is only read.
#pragma once

#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_values.h"
#include "npu-ir/tu_commands/command.h"

namespace npu_executor_common {

// The output tensors in slot order: the main output, the vector-accumulator outputs in list
// order, the branch log.
std::vector<npu_ir_common::TensorIndex> output_slot_indices(const npu_ir::CommandOutputs& outputs);

// The output slots after the command. Errors: a missing input or output tensor ("no tensor
// exists for {}"), a shared-input offset whose bytes pass 64 bits, "only one output allowed for
// trf output" for a StoTrf with other than one slot, the Void refusal and the errors of the
// kinds' kernels and stages. Stops: a missing register-file, zero-point or shared tensor, a
// shared input not cut evenly into slices, a repeated TuExec with several slots or a shared
// input, a list of other than one entry per (chip, cluster) block, a command without the input
// or output slot it needs.
base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report> calculate_morvanth_command(
    const npu_ir_common::TensorLikeMap& tensors, const npu_ir::Command& command, const npu_ir::CommandContext& context,
    const npu_ir::CommandOutputs& outputs);

}  // namespace npu_executor_common
