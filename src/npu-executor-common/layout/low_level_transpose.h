// LowLevelTranspose2: the input in the output's buffer shape after four steps over its axes,
// each axis named by its tag (the first axis of a buffer shape carrying it):
//   1. each axis of `broadcast_axes` cut to its first position and repeated to the size of the
//      tag in the output, or to the size of the first `output_slice` entry of that tag;
//   2. each `input_slice` entry keeps the positions start .. start + size of its axis;
//   3. the axes reordered into the output's order, tags matched in turn;
//   4. each `output_slice` entry places its axis at its start, zeros around it, the axis then
//      the output's size.
// The record is checked before the data moves: a tag the layout it is looked up in lacks, an
// input window past its axis, an output window past its axis or of another size than the data
// has there are errors. Other errors: "no tensor exists for {}", shapes without a buffer-shape
// form, "sliced size must be smaller or equal to original size" (a broadcast axis of size 0),
// the permutation search's ("incompatible sequences", ...), the padding's and the relayout's.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_transpose2(
    const npu_ir::op::LowLevelTranspose2& transpose, const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
