// The ATen-style operators (npu-ir-aten/aten_op.h) computed through libtorch, on views of the
// operands' buffers: one call of `calculate_aten_op` is one operator over the tensor map, with
// its input and output lists, and gives one buffer per output (an input's block shared where
// the result is a view of it, a fresh buffer otherwise; torch_results.h). Nothing in the map
// changes.
//
// Each kind that is computed follows one frame: its numbers of inputs and outputs are checked
// first (a base::Panic "assertion failed: inputs.len() == 2 && outputs.len() == 1", or
// "inputs.is_empty() && ..." for the kinds that make tensors from nothing, "... &&
// !outputs.is_empty()" for the splits, which fill as many outputs as they have), then the
// inputs are looked up and imported in order ("no tensor exists for {}"; over a list of
// tensors "index out of bounds: the len is {} but the index is TensorIndex({})"), then the
// tensors a field names (Cat's `tensors`, the optional weight and bias, the entries of
// `indices`, an absent `indices` being an empty list), then libtorch's operator of the kind is
// called with the fields as its arguments (a Scalar field as an integer or a double, Bool as 1
// or 0; a failure is "Internal torch error: " and libtorch's message), and its results become
// the outputs' buffers. `NativeDropout` without `train` does not train; `VarCorrection` and
// `VarMeanCorrection` without `correction` correct by 1.0.
//
// `Mm`, `Bmm`, `Convolution` and `SubTensor` of narrow operands into a wider output are
// computed on operands widened first (operand_widening.h). `Clamp`, `Copy` and `Clone` check
// their numbers of inputs and outputs the same way, then take paths of their own
// (internal/aten_entry_kinds.h). `Gather` is aten_gather.h's. The kinds without a rule
// (`Noop`, `Add_Tensor`, `ClampTensor`, `Copy_`, `CdistForward`, the symbolic kinds) are a
// base::Panic "not implemented: unimplemented " and the operator's debug form.
//
// A training `NativeBatchNormLegit` updates its running statistics (inputs 1 and 2): libtorch
// writes into copies of the two records, whose blocks are made their own first, and their
// buffers follow the outputs' in the result (`aten_updated_inputs` names the inputs), for the
// caller to store; every other tensor sharing those blocks keeps its values.
#pragma once

#include <cstddef>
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

// The positions of the inputs whose updated buffers follow the outputs' in the operator's
// result, in that order (none for every kind but a training NativeBatchNormLegit: 1 and 2).
std::span<const size_t> aten_updated_inputs(const npu_ir_aten::AtenOp& op);

base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report> calculate_aten_op(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> inputs,
    std::span<const npu_ir_common::TensorIndex> outputs, const npu_ir_aten::AtenOp& op);

// The same over a list of tensors, the index values taken as positions in it.
base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report> calculate_aten_op_at(
    std::span<const npu_ir_common::TensorLike> tensors, std::span<const npu_ir_common::TensorIndex> inputs,
    std::span<const npu_ir_common::TensorIndex> outputs, const npu_ir_aten::AtenOp& op);

}  // namespace npu_executor_common
