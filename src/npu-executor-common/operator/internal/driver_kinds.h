// The kinds the operator driver computes itself (operator_calculate.h: graphs, repeats,
// primitive operators, split operations, views, the ATen-style operators and the command
// wrappers), listed once: the driver has an arm for exactly these, and the dispatch over the
// other kinds refuses them as unreachable.
#pragma once

#include "npu-executor-common/internal/kind_decisions.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

using ComputedByDriver =
    PayloadList<npu_ir::op::SubGraph, npu_ir::op::Repeat, npu_ir::op::Primitive, npu_ir::op::SplitOperation,
                npu_ir::op::View, npu_ir::op::MorvanthCommandSpec, npu_ir::op::Aten, npu_ir::op::MorvanthCommand>;

}  // namespace npu_executor_common
