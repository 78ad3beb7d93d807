// IR tensors as libtorch tensors, without copying: the operands of the host's libtorch calls.
//
// An ordinary tensor becomes a CPU tensor over its own buffer memory, with the sizes, strides
// and element offset of its shape's strided form and the libtorch type of its element type
// (torch_support.h: the quantized kinds as their stored integers, the 8-bit floats as e4m3fn
// and e5m2; the 4-bit kinds are "not implemented"). The buffer must hold every byte that the
// layout addresses ("assertion failed: tensor.has_valid_buffer()" for a tensor without data
// whose layout addresses any, "shape range({}) exceeds the buffer({}):\n{}" for a short one);
// a layout of no elements needs no data. A WrappedScalarShape tensor becomes a
// zero-dimensional Double or Long tensor of its first element, flagged as a wrapped number so
// that libtorch promotes types around it as around a number ("not implemented: we do not
// import scalar as {}" for types other than Float32, Float64, RawInt8, RawInt32, RawInt64).
//
// An imported tensor borrows the buffer's memory: the tensor record (and its buffer) must
// outlive it. `import_tensor` is for reading; an operation that may write into an operand
// imports it with `import_writable_tensor`, which first makes the buffer's block the record's
// own, so that the write never reaches another record sharing the block.
//
// Lists are imported in order; the first failure ends the list ("no tensor exists for {}" for
// an index without a tensor in the map, "index out of bounds: the len is {} but the index is
// {:?}" for a position past a list of tensors), dropping what was imported before it.
//
// The imported tensors are the ATen module's (torch_module.h): the first import loads it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/aten/torch_module.h"
#include "npu-ir-aten/scalar_value.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

base::Result<TorchTensor, base::Report> import_tensor(const npu_ir_common::TensorLike& tensor);
base::Result<TorchTensor, base::Report> import_writable_tensor(npu_ir_common::TensorLike& tensor);
// Nothing for no index; otherwise the map's tensor, imported.
base::Result<std::optional<TorchTensor>, base::Report> import_optional_tensor(
    const npu_ir_common::TensorLikeMap& tensors, std::optional<npu_ir_common::TensorIndex> index);
// Int and Float as themselves, Bool as the integer 1 or 0: a Scalar argument.
torch_abi::Arg import_scalar_value(const npu_ir_aten::ScalarValue& value);

// The map's tensors by index.
base::Result<std::vector<TorchTensor>, base::Report> import_tensor_list(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> indices);
// Absent entries stay absent and look nothing up.
base::Result<std::vector<std::optional<TorchTensor>>, base::Report> import_optional_tensors(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const std::optional<npu_ir_common::TensorIndex>> indices);
// The two above under the names the whole-graph calculation gives them.
inline base::Result<std::vector<TorchTensor>, base::Report> import_tensors_by_index(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> indices) {
  return import_tensor_list(tensors, indices);
}
inline base::Result<std::vector<std::optional<TorchTensor>>, base::Report> import_optional_tensors_by_index(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const std::optional<npu_ir_common::TensorIndex>> indices) {
  return import_optional_tensors(tensors, indices);
}

// The same over a list of tensors, the index values taken as positions in it.
base::Result<std::vector<TorchTensor>, base::Report> import_tensors(
    std::span<const npu_ir_common::TensorLike> tensors, std::span<const npu_ir_common::TensorIndex> positions);
base::Result<std::vector<std::optional<TorchTensor>>, base::Report> import_optional_tensors(
    std::span<const npu_ir_common::TensorLike> tensors,
    std::span<const std::optional<npu_ir_common::TensorIndex>> positions);

}  // namespace npu_executor_common
