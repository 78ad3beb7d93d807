// The DMA engine's indirect transfers on host tensors: rows of a table gathered into a new
// buffer, and rows of an update buffer scattered into a copy of a table, each row named by a
// byte offset in an index tensor. The row axis of the data is its axis tagged LabelStride "I"
// with tag stride 1; an index value v selects row v / r, r the bytes of one step along it (the
// gather and scatter kernels' indirect stride).
//
// Gather: the input's original shape with the row axis replaced by the index axes in their
// canonical order (canonical_index_axes) is gathered and laid into the output's buffer shape along the axes' labels;
// bytes no element reaches are zero. Scatter: the table read as one chip's extent after another (the split table shape
// over the table's per-chip span), its row axis replaced by the index tensor's per-chip axes for the updates; an index
// tensor that varies across chips is refused.
//
// Errors: "no tensor exists for {}"; "tensor shape({}) should be a buffer shape." for a gather
// output of another kind; shape conversion and projection errors; a data tensor without a row
// axis or with a row step of 0 bytes, naming the tensor; the scatter's "Condition failed: ..."
// check; the gather and scatter kernels' own ("indices contain duplicate elements", ...).
#pragma once

#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

// The index axes in the order the transfer walks them: sorted stably by label text (unlabelled
// tags first), equal labels by tag stride, largest first; then each axis merged into the one
// after it when both are Label tags of one text, LabelStride tags of one text whose outer
// stride is the inner's stride times the inner's size, or other equal tags. The inner axis
// keeps its tag.
std::vector<npu_ir_common::TaggedAxis> canonical_index_axes(std::vector<npu_ir_common::TaggedAxis> axes);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_tensor_dma_gather(
    npu_ir_common::TensorIndex input, npu_ir_common::TensorIndex indices, npu_ir_common::TensorIndex output,
    const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_tensor_dma_scatter(
    npu_ir_common::TensorIndex table, npu_ir_common::TensorIndex updates, npu_ir_common::TensorIndex indices,
    const npu_ir_common::DramShape& split_table_shape, const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
