// The ATen-style Gather (its fields `dim` and `sparse_grad`): libtorch's gather along `dim` of the first input at the
// indices of the second, into the one output. libtorch takes 64-bit indices: a RawInt32 index tensor is first cast to
// RawInt64 on a copy (the tensor map or list keeps the 32-bit tensor), other index types go to libtorch as they are.
// The result becomes the output's buffer as torch_results.h describes.
//
// Errors: "index out of bounds: the len is {} but the index is 1" for fewer than two inputs;
// for other index types "assertion failed: inputs.len() == 2 && outputs.len() == 1" (the
// arity assertion of the ATen kinds) for other counts, while the promoted gather reads the
// first two inputs and writes the first output ("index out of bounds: the len is 0 but the
// index is 0" for none); "no tensor exists for {}" (the index tensor first, then the cast,
// the data and the output), the cast's errors, the import's and "Internal torch error: " with
// libtorch's message.
#pragma once

#include <span>
#include <vector>

#include <cstdint>
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report> calculate_aten_gather(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> inputs,
    std::span<const npu_ir_common::TensorIndex> outputs, int64_t dim, bool sparse_grad);

// The same over a list of tensors, the index values taken as positions in it.
base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report> calculate_aten_gather_list(
    std::span<const npu_ir_common::TensorLike> tensors, std::span<const npu_ir_common::TensorIndex> inputs,
    std::span<const npu_ir_common::TensorIndex> outputs, int64_t dim, bool sparse_grad);

}  // namespace npu_executor_common
