// Operands of narrow element types widened before libtorch computes them: libtorch multiplies
// bf16 and 8-bit float matrices only in their own type and 8-bit integers only into 8 bits, so
// an `Mm`, `Bmm` or `Convolution` of two such operands into a wider output, and a `SubTensor`
// of two RawInt8 into RawInt9, is computed on operands cast to the output's element type
// (kernels/cast.h). The combinations, compared by element kind alone:
//
//   Mm, Bmm, Convolution   Bfloat16 and Bfloat16 into Float32, Float8e4m3 and Float8e4m3 into
//                          Float32, RawInt8 and RawInt8 into RawInt32, RawInt9 and RawInt9
//                          into RawInt32
//   SubTensor              RawInt8 and RawInt8 into RawInt9
//
// `widened_operands` looks up input 0, input 1 and output 0 in that order ("no tensor exists
// for {}"; "index out of bounds: the len is {} but the index is {}" for a list too short, before
// any arity check), and gives nothing for any other combination. For one of the combinations
// it checks the kind's numbers of inputs and outputs (the entry's arity stop) and, for a
// `Convolution`, that every `dilation` is 1 ("calculation with dilation is not supported yet")
// and that there is no `bias` ("calculation with bias is not supported yet"); then it gives the
// three tensors [input 0 widened, input 1 widened, a copy of output 0], which the entry computes
// as a list of tensors (the inputs at 0 and 1, the output at 2). The cast's errors are returned.
// Nothing in the store changes.
#pragma once

#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-aten/aten_op.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

struct MapTensors;
struct ListTensors;

using WidenedOperands = base::Result<std::vector<npu_ir_common::TensorLike>, base::Report>;

WidenedOperands widened_operands(const MapTensors& store, std::span<const npu_ir_common::TensorIndex> inputs,
                                 std::span<const npu_ir_common::TensorIndex> outputs, const npu_ir_aten::AtenOp& op);
WidenedOperands widened_operands(const ListTensors& store, std::span<const npu_ir_common::TensorIndex> inputs,
                                 std::span<const npu_ir_common::TensorIndex> outputs, const npu_ir_aten::AtenOp& op);

// A tensor of `tensor`'s shape and the element kind `kind`, its values cast from `tensor`'s.
base::Result<npu_ir_common::TensorLike, base::Report> cast_copy(const npu_ir_common::TensorLike& tensor,
                                                                npu_ir_common::ElementKind kind);

}  // namespace npu_executor_common
