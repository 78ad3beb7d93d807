// The operands of the dot-product engine as tensors its kernels read: the fed input over the
// record's input layout, and the filter read in place from the register-file tensor where its
// layout can be re-expressed against the input's (the tail cut to the input's tail volume, the
// contracted tail axes peeled off, the partitioning axes split to the input's), else a plain
// copy of it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir {
struct DotProductEngine;
}

namespace npu_executor_common {

struct DotProductOperands {
  npu_ir_common::TensorLike input;
  npu_ir_common::TensorLike filter;
  uint64_t tail_count = 0;  // the innermost axes the tail contraction reduces
};

// Errors: the input tensor's construction, and on the plain way the copy's view and the
// filter's construction. Stops: a register-file shape that is neither buffer kind, a filter
// layout the record cannot derive for the copy, zero sizes,
// contracted tail axes that do not make up the contraction volume, partitioning parts that
// cannot agree.
base::Result<DotProductOperands, base::Report> prepare_dot_product_operands(
    const npu_ir::DotProductEngine& engine, const npu_ir_common::IrBuffer& fed_input,
    const npu_ir_common::TensorLike& register_file);

// The tail axes (innermost last) cut to `volume` from the inside out: an axis smaller than what
// remains must divide it and is kept, the first axis at least as large is kept at the size that
// remains, the axes outside it are dropped. False (the axes unchanged) when a smaller axis does
// not divide the rest. Stops: a volume or an axis of size 0.
bool cut_to_volume(std::vector<npu_ir_common::StridedAxis>& axes, uint64_t volume);

}  // namespace npu_executor_common
