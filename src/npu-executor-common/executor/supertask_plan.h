// The plan of a supertask graph, made once per model and shared by every run of it: the order
// of its external operators (the graph calculator's, worked out once instead of per run) and,
// for each operator, the operand that dies there, whose block the operator's output may take
// in place (internal/in_place_output.h): a result of an earlier operator, read by no later
// operator and no output of the graph. Each run binds its inputs in a working map of its own
// and walks the steps; the plan itself never changes, so runs of one model may go at once.
//
// A run gives what calculate_supertask_graph gives for the graph (results, bytes and errors).
// A graph whose operators the calculator cannot order (a dependency cycle, operators whose
// tensors cannot be listed) has no plan: each of its runs goes through
// calculate_supertask_graph, which reports why.
#pragma once

#include <optional>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/lir/lir_graph.h"

namespace npu_executor_common::edf {

class SupertaskPlan {
 public:
  // The graph must outlive the plan.
  explicit SupertaskPlan(const npu_ir::LirGraph& graph);

  base::Result<std::vector<npu_ir_common::TensorLike>, base::Report> calculate(
      std::vector<npu_ir_common::IrBuffer> inputs) const;

  // Whether runs follow the plan (not the per-run calculation of an unplanned graph).
  bool planned() const { return steps_.has_value(); }
  // How many operators write their output over a dying operand when its block is free.
  size_t in_place_steps() const;

 private:
  struct Step {
    npu_ir::OperatorIndex index;
    const npu_ir::Operator* op;
    std::optional<npu_ir_common::TensorIndex> dying_operand;
  };

  const npu_ir::LirGraph& graph_;
  std::optional<std::vector<Step>> steps_;
};

}  // namespace npu_executor_common::edf
