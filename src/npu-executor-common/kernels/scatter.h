// The Scatter kernel: a copy of a table tensor whose slices along one axis are overwritten by
// the elements of an updates tensor, an integer index tensor naming the slice of each update.
// With k index axes the updates have the table's axes before `axis`, then the index axes, then
// the table's axes after `axis`.
//
// Index values must be distinct once negative ones are taken from the end of the axis
// ("indices contain duplicate elements", checked before anything is written). Each value is
// then divided by the indirect axis stride (toward zero); a quotient outside [-size, size - 1]
// is "Scatter index is out of bounds". Where two updates reach one table element (a stride
// above 1), the later one in row-major order stays. Elements move as raw values of their width
// (8, 16, 32 or 64 bits); indices are RawInt32 or RawInt64. The table is written through its
// own layout, which the result keeps.
//
// Errors: "no tensor exists for {}" (updates, indices, table, in this order), the two above,
// "not implemented: Scatter: table/output type {}, indices type {}", buffer view and reshape
// errors; for what a model's fields and shapes can give, the words of the stops of the same
// conditions: "index out of bounds: the len is {} but the index is {}" for an axis past the
// table's axes and positions outside a tensor, "attempt to divide by zero" for a stride of 0
// with at least one update.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

// The new buffer of the table copy; the map is not changed (the operator's output is not read).
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_scatter(npu_ir_common::TensorIndex table,
                                                                      npu_ir_common::TensorIndex updates,
                                                                      npu_ir_common::TensorIndex indices, uint64_t axis,
                                                                      uint64_t indirect_axis_stride,
                                                                      const npu_ir_common::TensorLikeMap& tensors);

// Scatter (stride 1) and ScatterKernel: the table copy in the output's own layout where that
// places the elements otherwise than the table does (an output the map lacks is not asked for).
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_scatter(const npu_ir::op::Scatter& scatter,
                                                                      const npu_ir_common::TensorLikeMap& tensors);
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_scatter(const npu_ir::op::ScatterKernel& scatter,
                                                                      const npu_ir_common::TensorLikeMap& tensors);

// Writes the updates into `table` in place (its storage made its own first). On an error the
// table may hold part of the writes.
base::Result<void, base::Report> scatter_into(npu_ir_common::TensorLike& table,
                                              const npu_ir_common::TensorLike& updates,
                                              const npu_ir_common::TensorLike& indices, uint64_t axis,
                                              uint64_t indirect_axis_stride);

}  // namespace npu_executor_common
