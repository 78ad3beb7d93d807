// RepeatedContraction: a left fold of the inputs with the inner graph as its step. The first
// input's data is the accumulator (shared, so one input returns it without running the graph);
// each further input runs a fresh copy of the graph with the accumulator bound to the graph's
// first input and that input to its second, and the graph's first output becomes the
// accumulator: inputs a, b, c give inner(inner(a, b), c). Errors: no inputs, an inner graph of
// fewer than two inputs or no output, "no tensor exists for {}" in either map, the binding's
// and the graph calculation's errors.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_repeated_contraction(
    const npu_ir::op::RepeatedContraction& contraction, const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
