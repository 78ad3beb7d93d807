/*
 * Runs libtorch's gather over tensors from a map or a list, through one template that both public
 * functions call with their own lookup wrapper. The element type of the index tensor picks the
 * path. A RawInt32 index is widened and placed in a private list of three tensors, against which
 * the result is stored; any other type goes through the caller's own store. Both paths meet in
 * torch_gather, and the first step that fails ends the call with its error.
 */
#include "npu-executor-common/aten/aten_gather.h"

#include <array>

#include "npu-executor-common/aten/internal/tensor_store.h"
#include "npu-executor-common/aten/internal/torch_support.h"
#include "npu-executor-common/aten/operand_widening.h"
#include "npu-executor-common/aten/torch_import.h"
#include "npu-executor-common/aten/torch_results.h"
#include "npu-executor-common/internal/kernel_errors.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using Buffers = AtenBuffers;

struct GatherFields {
  int64_t dim;
  bool sparse_grad;
};

const TorchOperator kGather{"aten::gather", ""};

TorchTensors torch_gather(const TensorLike& data, const TensorLike& index, const GatherFields& gather) {
  const TorchTensor values = VL_TRY(import_tensor(data));
  const TorchTensor positions = VL_TRY(import_tensor(index));
  // The arguments are passed by position, so they must keep the order of libtorch's schema: self,
  // dim, index, sparse_grad.
  const torch_abi::Arg args[] = {values.arg(), int_arg(gather.dim), positions.arg(), bool_arg(gather.sparse_grad)};
  return kGather(args);
}

template <class Tensors>
Buffers gather_on(const Tensors& tensors, std::span<const TensorIndex> inputs, std::span<const TensorIndex> outputs,
                  const GatherFields& gather) {
  // This guard makes inputs[1] valid. The index tensor is needed ahead of any stricter count
  // check, because its type decides whether that check applies.
  if (inputs.size() < 2) return index_out_of_bounds(inputs.size(), 1);
  const TensorLike* index = VL_TRY(tensors.get(inputs[1]));
  if (index->element_type.kind() != npu_ir_common::ElementKind::RawInt32) {
    // The arity assertion of the ATen kinds (check_aten_arity), worded the same but an error,
    // as the other counts of a model here; the promoting path reads the first two inputs and
    // the first output.
    if (inputs.size() != 2 || outputs.size() != 1) {
      return base::unexpected(base::Report("assertion failed: inputs.len() == 2 && outputs.len() == 1"));
    }
    const TensorLike* data = VL_TRY(tensors.get(inputs[0]));
    return tensors.store(outputs, VL_TRY(torch_gather(*data, *index, gather)), inputs);
  }
  // The promoted gather reads the first two inputs and writes the first output.
  TensorLike promoted = VL_TRY(cast_copy(*index, npu_ir_common::ElementKind::RawInt64));
  const TensorLike* data = VL_TRY(tensors.get(inputs[0]));
  if (outputs.empty()) return index_out_of_bounds(0, 0);
  const TensorLike* output = VL_TRY(tensors.get(outputs[0]));
  // Positions in this list replace the caller's indices: 0 is the data, 1 the widened index, 2 the
  // output, as kOperands and kResult repeat. The list is a named local so that it outlives the
  // libtorch call and the storing of the result.
  const std::array<TensorLike, 3> promotion{*data, std::move(promoted), *output};
  constexpr std::array<TensorIndex, 2> kOperands{TensorIndex{0}, TensorIndex{1}};
  constexpr std::array<TensorIndex, 1> kResult{TensorIndex{2}};
  return aten_output_buffers_at(promotion, kResult, VL_TRY(torch_gather(promotion[0], promotion[1], gather)),
                                kOperands);
}

}  // namespace

Buffers calculate_aten_gather(const npu_ir_common::TensorLikeMap& tensors, std::span<const TensorIndex> inputs,
                              std::span<const TensorIndex> outputs, int64_t dim, bool sparse_grad) {
  return gather_on(MapTensors{tensors}, inputs, outputs, GatherFields{dim, sparse_grad});
}

Buffers calculate_aten_gather_list(std::span<const TensorLike> tensors, std::span<const TensorIndex> inputs,
                                   std::span<const TensorIndex> outputs, int64_t dim, bool sparse_grad) {
  return gather_on(ListTensors{tensors}, inputs, outputs, GatherFields{dim, sparse_grad});
}

}  // namespace npu_executor_common
