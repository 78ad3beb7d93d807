// The fetch sequencer, the first stage of every tensor-unit path: the read of its inputs, the
// padding that acts before the conversion, the table lookup, the conversion, which builds the
// tensor, and the padding that acts after it. Either form of a sequencer runs the same stages;
// a multi-shape sequencer's tensor takes its stored output shape.
#pragma once

#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_executor_common {

// "FetchSequencer is not verifed" for a sequencer built but never verified, before any input
// is read; then the errors of the stages (fetch_read.h, fetch_padding.h, fetch_table_lookup.h,
// fetch_conversion.h), the first ending the run. The inputs are only read.
base::Result<npu_ir_common::TensorLike, base::Report> calculate_fetch_sequencer_common(
    const npu_ir::FetchSequencerCommon& sequencer, std::span<const npu_ir_common::IrBuffer> inputs,
    const npu_ir_common::IrBuffer* zero_points);

base::Result<npu_ir_common::TensorLike, base::Report> calculate_fetch_sequencer(
    const npu_ir::FetchSequencer& sequencer, std::span<const npu_ir_common::IrBuffer> inputs,
    const npu_ir_common::IrBuffer* zero_points);

}  // namespace npu_executor_common
