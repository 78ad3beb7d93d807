// The Gather kernel: every output element is one element of the input, the coordinate along
// the gathered axis read from an integer index tensor. With k index axes the output has the
// input's axes before `axis`, then the index axes, then the input's axes after `axis`.
//
// Each index value v is divided by the indirect axis stride s (q = v / s when s divides v
// exactly, else 0), clamped to [-size, size - 1] and taken from the end when negative, so every
// index lands inside the axis. Elements move as raw values of their width (8, 16, 32 or 64
// bits), quantized kinds included; indices are RawInt32 or RawInt64. The output is written by
// oneTBB over its own elements, each one from its own position alone: the same bytes for any
// number of threads.
//
// GatherKernel's sparsity replaces index entries at or beyond a row's valid count by a dummy
// index before the gather; the map's index tensor keeps its values.
//
// Errors: "no tensor exists for {}" (indices, output, valid counts, input, in this order), the
// i32 view errors of the sparsity masking, "sparsity is inconsistent", "not implemented:
// Gather: input/output type {}, indices type {}", buffer view and reshape errors, the output's
// quantization check; for what a model's fields and shapes can give, the words of the stops of
// the same conditions: "index out of bounds: the len is {} but the index is {}" for an axis past
// the input's axes, positions outside a tensor and a gathered axis of size 0 with a non-empty
// output, "attempt to calculate the remainder with a divisor of zero" for a stride of 0.
#pragma once

#include <cstdint>
#include <optional>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/option/sparsity.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

// The valid-count tensor and the sparsity record of a masked gather.
struct GatherSparsity {
  npu_ir_common::TensorIndex valid_counts;
  npu_ir_common::sparse_axis::Sparsity sparsity;
};

// The output's new buffer; the map is not changed.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_gather(npu_ir_common::TensorIndex input,
                                                                     npu_ir_common::TensorIndex indices,
                                                                     npu_ir_common::TensorIndex output,
                                                                     const std::optional<GatherSparsity>& sparsity,
                                                                     uint64_t axis, uint64_t indirect_axis_stride,
                                                                     const npu_ir_common::TensorLikeMap& tensors);

// Gather: stride 1, its own sparsity field unused.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_gather(const npu_ir::op::Gather& gather,
                                                                     const npu_ir_common::TensorLikeMap& tensors);
// GatherKernel: masked when both `sparsity` and `tensor_sparsity` are present, "sparsity is
// inconsistent" when only one is.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_gather(const npu_ir::op::GatherKernel& gather,
                                                                     const npu_ir_common::TensorLikeMap& tensors);

// Fills `output` (its axis sizes kept, its buffer replaced) from `input` and `indices`.
base::Result<void, base::Report> gather_into(npu_ir_common::TensorLike& output, const npu_ir_common::TensorLike& input,
                                             const npu_ir_common::TensorLike& indices, uint64_t axis,
                                             uint64_t indirect_axis_stride);

}  // namespace npu_executor_common
