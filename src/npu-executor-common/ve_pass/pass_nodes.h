// The node kinds of a vector-engine pass, each evaluated on the run's state. A node either
// changes the state in place (the run continues with the next node) or hands back a whole frame
// to continue from (a WriteCache that ends a cache rewind).
//
//   element_nodes.cpp   Ternary, Binary, Unary, FxpToFp, FpToFxp (WriteVrf changes nothing)
//   layout_nodes.cpp    Filter, Split, Concat, WriteCache
//   reduce_nodes.cpp    LocalReduce, GlobalReduce
#pragma once

#include <optional>

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/ve_pass/pass_state.h"
#include "npu-ir/ve_pass/pass_records.h"

namespace npu_executor_common {

using NodeOutcome = base::Result<std::optional<VePassFrame>, base::Report>;
using NodeStep = base::Result<void, base::Report>;

NodeOutcome eval_ve_pass_node(VePassState& state, const npu_ir::VePassNode& node);

NodeStep eval_ternary(VePassState& state, const npu_ir::VePassNode& node, const npu_ir::ve_pass_op::Ternary& op);
NodeStep eval_binary(VePassState& state, const npu_ir::VePassNode& node, const npu_ir::ve_pass_op::Binary& op);
NodeStep eval_unary(VePassState& state, const npu_ir::VePassNode& node, const npu_ir::ve_pass_op::Unary& op);
NodeStep eval_fxp_to_fp(VePassState& state, const npu_ir::ve_pass_op::FxpToFp& op);
NodeStep eval_fp_to_fxp(VePassState& state, const npu_ir::ve_pass_op::FpToFxp& op);

NodeStep eval_filter(VePassState& state, const npu_ir::VePassNode& node, const npu_ir::ve_pass_op::Filter& op);
NodeStep eval_split(VePassState& state, const npu_ir::VePassOp& op, const npu_ir::ve_pass_op::Split& split);
NodeStep eval_concat(VePassState& state, const npu_ir::VePassOp& op, const npu_ir::ve_pass_op::Concat& concat);
NodeOutcome eval_write_cache(VePassState& state);

NodeStep eval_local_reduce(VePassState& state, const npu_ir::VePassOp& op,
                           const npu_ir::ve_pass_op::LocalReduce& reduce);
NodeStep eval_global_reduce(VePassState& state, const npu_ir::VePassOp& op,
                            const npu_ir::ve_pass_op::GlobalReduce& reduce);

// The node's output shape for the main shape (the pass shapes' rule); the error of that rule.
base::Result<npu_ir_common::MultiShape, base::Report> node_output_shape(const VePassState& state,
                                                                        const npu_ir::VePassOp& op);

}  // namespace npu_executor_common
