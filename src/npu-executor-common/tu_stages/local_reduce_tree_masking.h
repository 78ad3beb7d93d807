// The input of the local vector reduce tree with its padding neutralised: the 32-bit elements
// of the stream, each position of the layout that holds no valid data replaced by the fill
// value, so that a sum, maximum or minimum over the copy ignores those positions.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct LocalVectorReduceTree;
}

namespace npu_executor_common {

// Positions of the record's input layout against its original shape, paired in order with the
// buffer's elements: a valid position keeps its element bit for bit, every other position takes
// the fill's bits; the copy ends with the shorter of the two. Errors: the layout's refusals.
// Stops: a window not of whole aligned 4-byte elements.
template <class T>
  requires(sizeof(T) == 4)
base::Result<npu_ir_common::IrBuffer, base::Report> mask_invalid_elements(const npu_ir::LocalVectorReduceTree& tree,
                                                                          const npu_ir_common::IrBuffer& input, T fill);

extern template base::Result<npu_ir_common::IrBuffer, base::Report> mask_invalid_elements<float>(
    const npu_ir::LocalVectorReduceTree&, const npu_ir_common::IrBuffer&, float);
extern template base::Result<npu_ir_common::IrBuffer, base::Report> mask_invalid_elements<int32_t>(
    const npu_ir::LocalVectorReduceTree&, const npu_ir_common::IrBuffer&, int32_t);

}  // namespace npu_executor_common
