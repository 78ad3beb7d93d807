// The ATen-style operators (npu-ir-aten/aten_op.h) computed through libtorch, on views of the
// operands' buffers: one call of `calculate_aten_op` is one operator over the tensor map, with
// its input and output lists, and gives one buffer per output (an input's block shared where
// the result is a view of it, a fresh buffer otherwise; torch_results.h). Nothing in the map
// changes.
//
// Each kind that is computed follows one frame: its numbers of inputs and outputs are checked
// first (a base::Panic "assertion failed: inputs.len() == 2 && outputs.len() == 1", or
// "inputs.is_empty() && ..." for the kinds that make tensors from nothing), then the inputs
// are looked up and imported in order ("no tensor exists for {}"; over a list of tensors
// "index out of bounds: the len is {} but the index is TensorIndex({})"), then the tensors a
// field names, then libtorch's operator of the kind is called with the fields as its
// arguments (a Scalar field as an integer or a double, Bool as 1 or 0; a failure is
// "Internal torch error: " and libtorch's message), and its results become the outputs'
// buffers. `NativeDropout` without `train` does not train; `VarCorrection` and
// `VarMeanCorrection` without `correction` correct by 1.0.
//
// `Clamp`, `Copy` and `Clone` check their numbers of inputs and outputs the same way, then
// take paths of their own (internal/aten_entry_kinds.h). `Gather` is aten_gather.h's. The kinds without a rule (`Noop`, `Add_Tensor`, `ClampTensor`,
// `Copy_`, `CdistForward`, the symbolic kinds) are a base::Panic "not implemented:
// unimplemented " and the operator's debug form; the kinds not computed here yet answer the
// error "not implemented: Aten".
#pragma once

#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-aten/aten_op.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report> calculate_aten_op(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> inputs,
    std::span<const npu_ir_common::TensorIndex> outputs, const npu_ir_aten::AtenOp& op);

// The same over a list of tensors, the index values taken as positions in it.
base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report> calculate_aten_op_at(
    std::span<const npu_ir_common::TensorLike> tensors, std::span<const npu_ir_common::TensorIndex> inputs,
    std::span<const npu_ir_common::TensorIndex> outputs, const npu_ir_aten::AtenOp& op);

}  // namespace npu_executor_common
