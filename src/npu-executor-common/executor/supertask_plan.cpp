#include "npu-executor-common/executor/supertask_plan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "npu-executor-common/executor/operator_calculate.h"
#include "npu-executor-common/executor/supertask_graph.h"
#include "npu-executor-common/graph/calculator.h"
#include "npu-executor-common/internal/in_place_output.h"
#include "npu-executor-common/internal/supertask_steps.h"
#include "npu-ir-aten/primitive_op.h"
#include "npu-ir/graph/graph.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common::edf {

namespace {

using npu_ir::OperatorIndex;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using IndexSet = std::unordered_set<TensorIndex, npu_ir::IndexHash>;

// Operators computed by one element-wise binary kernel, which reads each operand element at
// the position it writes.
bool is_elementwise_binary(const npu_ir::Operator& op) {
  const auto* primitive = op.option.get_if<npu_ir::op::Primitive>();
  if (primitive == nullptr) return false;
  using K = npu_ir_aten::PrimitiveOperatorKind;
  switch (primitive->inner.kind()) {
    case K::Add:
    case K::Sub:
    case K::Mul:
    case K::Div:
    case K::Max:
    case K::Min: return true;
    default: return false;
  }
}

// The operators in the calculator's order; none when it cannot order them.
std::optional<std::vector<OperatorIndex>> calculation_order(const npu_ir::LirGraph& graph) {
  const npu_ir::OperatorGroup& operators = graph.external_operators;
  if (operators.operators.size() <= 1) {
    if (operators.operators.empty()) return std::vector<OperatorIndex>{};
    return std::vector<OperatorIndex>{operators.operators.begin()->first};
  }
  base::Result<npu_ir::Graph, base::Report> whole =
      npu_ir::Graph::from_parts(npu_ir::GraphParts{graph.tensors, graph.inputs, graph.outputs, operators, {}});
  if (!whole) return std::nullopt;
  base::Result<std::vector<OperatorIndex>, base::Report> order = Calculator::order(*whole);
  if (!order) return std::nullopt;
  return *std::move(order);
}

// For each step, the operand its output may take over: read there for the last time, written
// by an earlier step, neither an input nor an output of the graph. None when an operator's
// tensors cannot be listed.
std::optional<std::vector<std::optional<TensorIndex>>> dying_operands(const npu_ir::LirGraph& graph,
                                                                      const std::vector<const npu_ir::Operator*>& ops) {
  std::vector<std::vector<TensorIndex>> reads(ops.size());
  std::unordered_map<TensorIndex, size_t, npu_ir::IndexHash> last_read;
  for (size_t k = 0; k < ops.size(); ++k) {
    base::Result<std::vector<TensorIndex>, base::Report> inputs = ops[k]->option.inputs();
    if (!inputs) return std::nullopt;
    reads[k] = *std::move(inputs);
    for (const TensorIndex input : reads[k]) last_read[input] = k;
  }
  IndexSet kept(graph.inputs.begin(), graph.inputs.end());
  kept.insert(graph.outputs.begin(), graph.outputs.end());
  IndexSet written;
  std::vector<std::optional<TensorIndex>> dying(ops.size());
  for (size_t k = 0; k < ops.size(); ++k) {
    base::Result<std::vector<TensorIndex>, base::Report> outputs = ops[k]->option.outputs();
    if (!outputs) return std::nullopt;
    if (is_elementwise_binary(*ops[k])) {
      const auto dies_here = [&](TensorIndex t) {
        return last_read[t] == k && written.contains(t) && !kept.contains(t) &&
               std::ranges::find(*outputs, t) == outputs->end();
      };
      if (const auto operand = std::ranges::find_if(reads[k], dies_here); operand != reads[k].end())
        dying[k] = *operand;
    }
    written.insert(outputs->begin(), outputs->end());
  }
  return dying;
}

}  // namespace

SupertaskPlan::SupertaskPlan(const npu_ir::LirGraph& graph) : graph_(graph) {
  const std::optional<std::vector<OperatorIndex>> order = calculation_order(graph);
  if (!order) return;
  std::vector<const npu_ir::Operator*> ops;
  ops.reserve(order->size());
  for (const OperatorIndex index : *order) ops.push_back(graph.external_operators.operators.find(index));
  const std::optional<std::vector<std::optional<TensorIndex>>> dying = dying_operands(graph, ops);
  if (!dying) return;
  std::vector<Step> steps;
  steps.reserve(ops.size());
  for (size_t k = 0; k < ops.size(); ++k) steps.push_back(Step{(*order)[k], ops[k], (*dying)[k]});
  steps_ = std::move(steps);
}

size_t SupertaskPlan::in_place_steps() const {
  if (!steps_) return 0;
  return static_cast<size_t>(
      std::ranges::count_if(*steps_, [](const Step& step) { return step.dying_operand.has_value(); }));
}

base::Result<std::vector<TensorLike>, base::Report> SupertaskPlan::calculate(std::vector<IrBuffer> inputs) const {
  if (!steps_) return calculate_supertask_graph(graph_, std::move(inputs));
  // A lone operator reports its own error; of several, each with the calculator's context.
  const bool in_context = graph_.external_operators.operators.size() > 1;
  return calculate_supertask_graph_with(
      graph_, std::move(inputs), [&](TensorLikeMap& working) -> base::Result<void, base::Report> {
        for (const Step& step : *steps_) {
          IrBuffer* operand = nullptr;
          if (step.dying_operand) {
            base::Result<TensorLike*, base::Report> record = working.get_mut(*step.dying_operand);
            if (record && !(*record)->buffer.is_empty()) {
              // A block shared with another tensor (the operand passes another's data on) is left
              // to it: the operand goes on with a copy of its own.
              operand = &(*record)->buffer;
              operand->make_mut();
            }
          }
          {
            std::optional<InPlaceOffer> offer;
            if (operand != nullptr) offer.emplace(*operand);
            if (in_context) {
              VL_TRY(Calculator::calculate_operator(step.index, *step.op, working));
            } else {
              VL_TRY(calculate_into_tensor_map(*step.op, working));
            }
          }
          // Its bytes may now be the output's.
          if (operand != nullptr) operand->clear();
        }
        return {};
      });
}

}  // namespace npu_executor_common::edf
