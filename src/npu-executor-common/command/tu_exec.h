// A tensor-unit execution: the fetch, then by commit target either a load of the tensor
// register file, a fetch written straight into the vector register file, or the stage chain
// (operation unit, global adder tree, vector-engine pass, cast compaction, transpose engine)
// into the commit unit. A command repeated num_exec times runs once per execution over its
// inputs cut along their "exec" axis and merges the results along the outputs' (exec_repetition.h).
#pragma once

#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/command/tu_exec_stages.h"

namespace npu_ir {
struct CommandTuExec;
}  // namespace npu_ir

namespace npu_executor_common {

// `outputs` are the command's slots, updated in place; `descriptions` the command's output
// tensors, one a slot in slot order. Errors: a repeated command whose outputs have no "exec"
// axis, and those of calculate_tu_exec_once and of the repetition.
base::Result<void, base::Report> calculate_tu_exec(const TuExecOperands& operands,
                                                   std::span<const npu_ir_common::IrBuffer> inputs,
                                                   std::vector<npu_ir_common::IrBuffer>& outputs,
                                                   const npu_ir::CommandTuExec& command,
                                                   std::span<const npu_ir_common::TensorLike* const> descriptions);

// One execution. Errors: "WriteToVrf can't be split by modifying input/output projection" and
// "WriteToTrf can't be split by modifying input/output projection" for a repeated register-file
// target, "only one output allowed for vrf output" (trf output), "no trf tensor" for an
// operation unit without one, "invalid commit_to" for a chain that ends without an SRAM target,
// and the stages' errors; the feed buffer's error wins when the register-file sequencer beside
// it fails as well. Stops: a register-file load without an input, a commit without a slot.
base::Result<void, base::Report> calculate_tu_exec_once(const TuExecOperands& operands,
                                                        std::span<const npu_ir_common::IrBuffer> inputs,
                                                        std::vector<npu_ir_common::IrBuffer>& outputs,
                                                        const npu_ir::CommandTuExec& command);

}  // namespace npu_executor_common
