// The conversion of a fetched stream into the tensor the next stage receives: the widening of
// integers by their zero points (one or two points alternating along the quantization axis,
// or, in a zero-point loop, a zero-point tensor broadcast over the stream) and the float
// conversions, element by element, bit-exact.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/fetch_size.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_executor_common {

// An integer widening of `elements` (4-bit kinds: one signed value a byte; 8-bit: signed
// bytes; 16-bit: little-endian words), cut into chunks of `chunk` elements: element k of a
// chunk subtracts zero point (k / period) mod 2 (the 16-bit kinds select it but do not
// subtract it). Little-endian results of 1 (int5), 2 (int9) or 4 (int32) bytes. Stops: a
// zero point past the list or outside the input type's range ("{} does not fit for i4"), a
// period of 0 once an element needs its zero point (an empty input gives an empty result), a
// chunk of 0 ("chunk size must be non-zero", whatever the input).
std::vector<uint8_t> fetch_convert_chunked(npu_ir::FetchTypeConversion kind, std::span<const uint8_t> elements,
                                           uint64_t chunk, std::span<const int32_t> zero_points, uint64_t period);

// The tensor of the stream: its output shape and type. Errors: in a zero-point loop a missing
// zero-point buffer ("zero_points_buffer should be Some but None"), a chip other than
// morvanth-s, a type pair it cannot convert, zero points that do not broadcast over the
// stream; otherwise the conversion's type pair, its zero points and its quantization axis.
// Stops: a stream that does not split into one chunk per (chip, cluster) block.
base::Result<npu_ir_common::TensorLike, base::Report> fetch_sequencer_convert(
    const npu_ir::FetchSequencerCommon& sequencer, npu_ir_common::IrBuffer buffer,
    const npu_ir_common::IrBuffer* zero_points_buffer);

}  // namespace npu_executor_common
