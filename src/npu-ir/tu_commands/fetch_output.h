// What a fetch sequencer delivers: the shape of its output, the zero points it subtracts, and
// for either form of a fetch sequencer the queries the later stages ask of it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_ir {

// The target shape, its tail rescaled where exactly one of the fetched and the output type is
// DoubleInt4; the aligned tail must hold whole SRAM words of output elements (with a custom
// fetch size it is regrouped to the word when the slice volume allows); the output
// partitioning shape, when given, replaces the partitioning.
base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const FetchSequencer& fetch);

// By the conversion's zero point: a static one (no buffer allowed), the first byte of a
// dynamic one's non-empty buffer as int8, else the fetched type's; another conversion takes
// no buffer. `buffer` may be null.
base::Result<std::vector<int32_t>, base::Report> zero_points(const FetchSequencer& fetch,
                                                             const npu_ir_common::IrBuffer* buffer);

// [0] without zero-point info; a static per-tensor zero point (no buffer allowed); the first
// byte of a dynamic one's non-empty buffer as int8, else [0]; the two static zero points of a
// per-axis one (no buffer allowed). Another per-axis zero point is an error.
base::Result<std::vector<int32_t>, base::Report> zero_points(const MultiShapeFetchSequencer& fetch,
                                                             const npu_ir_common::IrBuffer* buffer);

// The conversion a multi-shape fetch performs, from its types and zero-point info: None when
// the types share a raw type and no info is given, else a per-tensor or per-axis dequantization
// to the output type. A type pair the unit cannot convert is an error.
base::Result<fetch::FetchConversion, base::Report> conversion(const MultiShapeFetchSequencer& fetch);

// The single-shape form, else "FetchSequencerCommon::as_base: inner should be Base".
base::Result<const FetchSequencer*, base::Report> as_base(const FetchSequencerCommon& fetch);
// The sequencer's target shape, or the multi form's output shape as a buffer shape.
base::Result<npu_ir_common::BufferShape, base::Report> target_shape(const FetchSequencerCommon& fetch);
// The output shape as a multi shape (the multi form's own).
base::Result<npu_ir_common::MultiShape, base::Report> output_multi_shape(const FetchSequencerCommon& fetch);

}  // namespace npu_ir
