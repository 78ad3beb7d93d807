// What a fetch sequencer delivers: the shape of its output, the zero points it subtracts, and
// for either form of a fetch sequencer the queries the later stages ask of it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_selector.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/strided_axes.h"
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

// Refused with "not yet implemented" for input types other than RawInt4 and RawInt8. Then
// [0] without zero-point info; a static per-tensor zero point (no buffer allowed); the first
// byte of a dynamic one's non-empty buffer as int8, else [0]; the two static zero points of a
// per-axis one (no buffer allowed). Another per-axis zero point is an error.
base::Result<std::vector<int32_t>, base::Report> zero_points(const MultiShapeFetchSequencer& fetch,
                                                             const npu_ir_common::IrBuffer* buffer);

// The conversion a multi-shape fetch performs, from its types and zero-point info: None when
// the types share a raw type and no info is given, else a per-tensor or per-axis dequantization
// to the output type. A type pair the unit cannot convert is an error.
base::Result<fetch::FetchConversion, base::Report> conversion(const MultiShapeFetchSequencer& fetch);

// The queries of either form: the single-shape form answers with its own operations, the
// multi form from its placements and types.
// The single-shape form, else "FetchSequencerCommon::as_base: inner should be Base".
base::Result<const FetchSequencer*, base::Report> as_base(const FetchSequencerCommon& fetch);
// The sequencer's source shape, or the multi form's input shape as a buffer shape.
base::Result<npu_ir_common::BufferShape, base::Report> source_shape(const FetchSequencerCommon& fetch);
// The sequencer's target shape, or the multi form's output shape as a buffer shape.
base::Result<npu_ir_common::BufferShape, base::Report> target_shape(const FetchSequencerCommon& fetch);
// The delivered shape, as a buffer shape and as a multi shape (the multi form's own).
base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const FetchSequencerCommon& fetch);
base::Result<npu_ir_common::MultiShape, base::Report> output_multi_shape(const FetchSequencerCommon& fetch);
npu_ir_common::ElementType input_element_type(const FetchSequencerCommon& fetch);
npu_ir_common::ElementType output_element_type(const FetchSequencerCommon& fetch);
base::Result<fetch::FetchConversion, base::Report> conversion(const FetchSequencerCommon& fetch);
base::Result<std::vector<int32_t>, base::Report> zero_points(const FetchSequencerCommon& fetch,
                                                             const npu_ir_common::IrBuffer* buffer);
// The record's flag, or whether the multi form's output has an "interleave" InSlice axis.
bool interleave(const FetchSequencerCommon& fetch);
// The in-slice and tail axes of the target with their element strides, or the multi form's
// output InSlice axes with theirs.
base::Result<npu_ir_common::StridedAxes, base::Report> in_slice_strides(const FetchSequencerCommon& fetch);
// (size, element stride) of the axis `selector` names in the target shape: "invalid axis"
// when it names none.
base::Result<std::pair<uint64_t, uint64_t>, base::Report> axis_size_and_stride(
    const FetchSequencerCommon& fetch, const npu_ir_common::AxisSelector& selector);

}  // namespace npu_ir
