// The graph calculator: every operator of a graph computed on the host, one after another in
// dependency order, on the graph's own tensor map. Each operator's outputs are stored into the
// map (calculate_into_tensor_map) before the next one runs.
//
// The order is Kahn's with a last-in-first-out ready stack (topological_order.h): of the
// operators ready at the start the last in operator order runs first; after an operator runs,
// the earliest of the consumers it made ready runs next. A failed operator ends the
// calculation with the context "calculating operator#{} failed. {}" (its index and printed
// form) over its own report; what earlier operators stored stays. Operators that never become
// ready (a dependency cycle) are an error naming them.
//
// With `free_consumed_tensors`, a tensor's buffer is let go as soon as the last operator that
// reads it has run (the record stays, without data); the graph's outputs keep theirs.
#pragma once

#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_ir {
struct Graph;
}  // namespace npu_ir

namespace npu_ir_common {
struct TensorLikeMap;
}  // namespace npu_ir_common

namespace npu_executor_common {

struct Calculator {
  // Operators of the MorvanthCommand kind are passed over.
  bool skip_morvanth_command = false;
  // Operators with an output in a memory other than DRAM or SRAM are passed over.
  bool skip_non_dram_sram_outputs = false;
  bool free_consumed_tensors = true;

  base::Result<void, base::Report> calculate(npu_ir::Graph& graph) const;
  // The one operator under the index; a missing index is a broken invariant.
  static base::Result<void, base::Report> calculate_operator(npu_ir::OperatorIndex index, npu_ir::Graph& graph);
  // The same for an operator already looked up, on a tensor map of its own.
  static base::Result<void, base::Report> calculate_operator(npu_ir::OperatorIndex index, const npu_ir::Operator& op,
                                                             npu_ir_common::TensorLikeMap& tensors);
  // Every operator of the graph in the order `calculate` runs them when nothing is skipped;
  // the dependency cycle's error when some never become ready.
  static base::Result<std::vector<npu_ir::OperatorIndex>, base::Report> order(const npu_ir::Graph& graph);
};

}  // namespace npu_executor_common
