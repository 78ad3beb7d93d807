// The vector-engine pass step of a tensor-unit command and of the low-level pass operator: the
// pass's operands gathered from a tensor source, the input laid out as the engine sees it (the
// in-slice axes split by the valid-count group and the access width), the pass run, and its
// outputs: the main result (none for a pass ending in a storing Blocking LocalReduce or in a
// Filter of the empty bitmap; in VRF for one ending in WriteVrf, else in SRAM) and, with
// `write_log`, the final execution codes as a RawInt4 tensor of the result's shape in VRF.
// The accumulator outputs stay empty.
//
// Operands are looked up scalar-register SRAMs first, then VRFs, then the accumulator, then the
// branch log; the source's own error is returned for the first missing index. Other errors:
// "failed to get MultiShape", "TODO : VePass branch log calculation when shape changes
// (possibly Split/Concat, LocalReduce, Filter, ...)" (a WithLog pass whose nodes change the
// volume, before any node runs), "both cache shape and cache element type should be set", and
// every error of the run.
#pragma once

#include <optional>
#include <span>

#include "base/function_ref.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir {
struct VePass;
struct CommandOutputTensors;
}  // namespace npu_ir

namespace npu_executor_common {

using VePassTensorSource =
    base::FunctionRef<base::Result<const npu_ir_common::TensorLike*, base::Report>(npu_ir_common::TensorIndex)>;

struct VePassOperandIndices {
  std::span<const npu_ir_common::TensorIndex> scalar_reg_srams;
  std::span<const npu_ir_common::TensorIndex> vrfs;
  std::optional<npu_ir_common::TensorIndex> vacc;
  std::optional<npu_ir_common::TensorIndex> branch_log;
};

// `simulate_valid_count`: the input is fetched again through the pass's valid-count sequencer
// (npu-ir/tu_commands/valid_count_fetch.h) when the pass simulates its valid count by
// branches (the low-level operator's form).
base::Result<npu_ir::CommandOutputTensors, base::Report> ve_pass_command_step(const npu_ir::VePass& pass,
                                                                              VePassTensorSource source,
                                                                              const VePassOperandIndices& operands,
                                                                              const npu_ir_common::TensorLike& input,
                                                                              bool simulate_valid_count);

}  // namespace npu_executor_common
