// A tensor-unit command repeated num_exec times: every input that holds all executions is cut
// along an "exec" axis put first among the in-slice axes of the fetch's source shape (an input
// of one execution's size is shared by all), each execution writes private output buffers of
// one execution's share of each slot, and those are copied back along the "exec" axis of each
// output's own layout.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"

namespace npu_ir {
struct FetchUnit;
}  // namespace npu_ir

namespace npu_ir_common {
struct TensorLike;
}  // namespace npu_ir_common

namespace npu_executor_common {

// One input list and one output list per execution.
struct ExecLists {
  std::vector<std::vector<npu_ir_common::IrBuffer>> inputs;
  std::vector<std::vector<npu_ir_common::IrBuffer>> outputs;
};

// Errors: the source shape's and the copies'. Stops: num_exec 0 with an output slot.
base::Result<ExecLists, base::Report> split_exec_inputs(const npu_ir::FetchUnit& fetch_unit,
                                                        std::span<const npu_ir_common::IrBuffer> inputs,
                                                        std::span<const npu_ir_common::IrBuffer> outputs,
                                                        uint64_t num_exec);

// Each slot with its description, in slot order. Errors: an output without an "exec" axis for
// more than one execution (its positions would lie past the executions' buffers), the copies'.
// Stops: a description whose shape is no buffer shape, an execution without the slot's buffer.
base::Result<void, base::Report> merge_exec_outputs(std::vector<npu_ir_common::IrBuffer>& outputs,
                                                    const std::vector<std::vector<npu_ir_common::IrBuffer>>& executions,
                                                    std::span<const npu_ir_common::TensorLike* const> descriptions);

}  // namespace npu_executor_common
