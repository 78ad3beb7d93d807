// The transpose engine of a tensor-unit pass: each slice's stream cut into fetch-network flits,
// the valid elements of every flit kept, regrouped into tiles of fetch_in_rows rows of
// fetch_in_cols elements, every tile transposed and padded back to a whole flit per row, and
// handed on with the engine's output shape.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct TransposeEngine;
}

namespace npu_executor_common {

// 4-bit streams are unpacked for the work and leave packed as Int4. Without fetch_in_cols the
// stream passes as it is. Errors: the stream's tensor, a shape that is not a multi shape, an
// in-slice volume or stream not of whole flits ("invalid new shape({}) for {}"), more valid
// elements than a flit holds, more tile rows than a flit holds, a transposed stream whose
// element count differs from the output shape's, the slice, pad and swap errors. Stops: a flit
// of no whole number of elements, zero elements per flit, a fetch_in_rows of 0.
base::Result<npu_ir_common::TensorLike, base::Report> calculate_transpose_engine(const npu_ir::TransposeEngine& engine,
                                                                                 const npu_ir_common::IrBuffer& stream);

}  // namespace npu_executor_common
