// libtorch results as the buffers of IR tensors.
//
// `aten_output_buffers` pairs the results of one libtorch call with the operator's outputs in
// order (a result beyond the outputs is dropped; fewer results than outputs is the error "the
// calculation gave {} results for {} outputs"). For each pair, on a copy of the output's
// record:
//   - a result of another libtorch type than the output's element type is converted with
//     `to` ("cannot convert a result of {} into {}" when the element type has no libtorch
//     type);
//   - its layout is a strided shape of the result's sizes and strides;
//   - a result that starts at an input's first element and ends within that input's buffer
//     window (an in-place or view result) shares the block, the window as long as the layout's
//     extent; any other result is copied, that extent of its memory, into a fresh buffer;
//   - the sizes must equal the output's ("graph_tensor.shape.to_sizes() ({:?}) !=
//     strided_shape.to_sizes() ({:?})");
//   - an UnlabeledShape output takes a standard layout as it is and any other laid out dense
//     and row-major; a StridedShape output must have the result's strides
//     ("graph_tensor.shape.to_strides() ({:?}) != strided_shape.to_strides() ({:?})") and
//     takes the result as it is, or, when its element offset is positive, copied to its
//     places from that offset on (the elements before it zero); other kinds are "aten
//     calculation for {:?} is not implemented".
// An input that cannot be found any more stops the operation ("called `Result::unwrap()` on
// an `Err` value: " and the lookup's error). The tensor map or list is only read. `aten_output_buffers_at` is the same
// over a list of tensors, the index values taken as positions in it.
//
// `tensor_from_torch` copies a result's elements, row-major, into a fresh buffer.
#pragma once

#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/aten/torch_module.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report> aten_output_buffers(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> outputs,
    TorchResults&& results, std::span<const npu_ir_common::TensorIndex> inputs);

base::Result<std::vector<npu_ir_common::IrBuffer>, base::Report> aten_output_buffers_at(
    std::span<const npu_ir_common::TensorLike> tensors, std::span<const npu_ir_common::TensorIndex> outputs,
    TorchResults&& results, std::span<const npu_ir_common::TensorIndex> inputs);

base::Result<npu_ir_common::IrBuffer, base::Report> tensor_from_torch(const TorchTensor& result);

}  // namespace npu_executor_common
