/*
 * Reduces a list of input tensors to one buffer by running an inner graph once for each input
 * after the first. Only the accumulator buffer passes from one step to the next: bind places it
 * and the next operand in a private copy of the graph, kFoldStepCalculator runs that copy, and its
 * first output is read back.
 */
#include "npu-executor-common/layout/repeated_contraction.h"

#include <fmt/format.h>

#include "npu-executor-common/graph/calculator.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using Report = base::Report;

// Inner graphs run with both skips off and tensors released after their last reader.
constexpr Calculator kFoldStepCalculator{false, false, true};

// Passes data only; the tensor bound is the one the graph already declares at `index`.
base::Result<void, Report> bind(npu_ir::Graph& graph, TensorIndex index, const IrBuffer& data) {
  npu_ir_common::TensorLike* bound = VL_TRY(graph.tensors.get_mut(index));
  return bound->set_buffer(data);
}

}  // namespace

base::Result<IrBuffer, Report> calculate_repeated_contraction(const npu_ir::op::RepeatedContraction& contraction,
                                                              const npu_ir_common::TensorLikeMap& tensors) {
  if (contraction.inputs.empty()) return base::unexpected(Report("RepeatedContraction without inputs"));
  const npu_ir::Graph& inner = *contraction.inner;
  IrBuffer accumulator = VL_TRY(tensors.get(contraction.inputs.front()))->buffer;
  // Returns before the inner graph is checked, so its input and output counts do not matter for a
  // single input.
  if (contraction.inputs.size() == 1) return accumulator;
  if (inner.inputs.size() < 2 || inner.outputs.empty()) {
    return base::unexpected(
        Report(fmt::format("the inner graph of a RepeatedContraction has {} inputs and {} "
                           "outputs; it needs two inputs and an output",
                           inner.inputs.size(), inner.outputs.size())));
  }
  for (const TensorIndex input : std::span(contraction.inputs).subspan(1)) {
    // Binding and running change the graph's tensors, so each step starts from the untouched
    // `inner`.
    npu_ir::Graph graph = inner;
    VL_TRY(bind(graph, graph.inputs[0], accumulator));
    const npu_ir_common::TensorLike* operand = VL_TRY(tensors.get(input));
    VL_TRY(bind(graph, graph.inputs[1], operand->buffer));
    VL_TRY(kFoldStepCalculator.calculate(graph));
    accumulator = VL_TRY(graph.tensors.get(graph.outputs[0]))->buffer;
  }
  return accumulator;
}

}  // namespace npu_executor_common
