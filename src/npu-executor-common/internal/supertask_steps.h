// The calculation of a supertask graph (supertask_graph.h) around the calculation of its
// operators, which the caller gives: `working`, a map of the graph's tensors, gets the inputs
// bound and goes to `operators`, then the outputs are moved out of it and laid out chip by
// chip, all under the fixed floating-point environment and the executor's "calculate" span.
// A caller that reads the outputs' bytes alone takes their buffers instead
// (calculate_supertask_buffers_with): the records stay in the map, without those buffers.
// `serial`: the operators start no parallel loop, so the calculation stays on the calling
// thread, outside the executor's arena.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/function_ref.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/internal/output_buffers.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/lir/lir_graph.h"

namespace npu_executor_common::edf {

using OperatorCalculation = base::FunctionRef<base::Result<void, base::Report>(npu_ir_common::TensorLikeMap&)>;

// The bytes of each graph output's share on one chip, kept from run to run by a caller whose
// operators change no output's shape or element type: worked out from the graph's records when
// the chip count is not `chips`, then reused. `usable` cleared by the operators when they may
// have changed a record: the shares come from the run's records then, as without.
struct PlannedShares {
  std::vector<uint64_t>& shares;
  uint64_t& chips;
  bool usable = true;
};

base::Result<std::vector<npu_ir_common::TensorLike>, base::Report> calculate_supertask_graph_with(
    const npu_ir::LirGraph& graph, npu_ir_common::TensorLikeMap& working, std::span<npu_ir_common::IrBuffer> inputs,
    OperatorCalculation operators, bool serial = false, PlannedShares* planned = nullptr);

base::Result<OutputBuffers, base::Report> calculate_supertask_buffers_with(const npu_ir::LirGraph& graph,
                                                                           npu_ir_common::TensorLikeMap& working,
                                                                           std::span<npu_ir_common::IrBuffer> inputs,
                                                                           OperatorCalculation operators, bool serial,
                                                                           PlannedShares* planned);

}  // namespace npu_executor_common::edf
