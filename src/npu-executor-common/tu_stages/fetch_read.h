// The read of the fetch sequencer: the inputs (SRAM images, slice after slice) walked in the
// order of the sequencer's projection into a fresh, zero-filled stream laid out as its target
// shape. Source bytes outside their input slice read 0xFF; `custom_bases` shift slice s's
// reads by custom_bases[s] bytes (not in an indirect loop, which steps its indirect axis
// through the slice's index list). With `interleave` the second input lands the stride of
// the target's "interleave" axis after the first.
#pragma once

#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_executor_common {

// Errors: "input_buffers.len() ({}) != 2 ({})" (or "!= 1 (1)" without interleave), unequal
// interleaved inputs, a negative destination (and, in an indirect loop, a negative source)
// offset, an index list the slice has none of. Stops: lengths that do not split into the
// slices or do not match the shapes, walks of different lengths, a destination past the slice,
// an indirect read past the slice, `custom_bases` shorter than the slices.
base::Result<npu_ir_common::IrBuffer, base::Report> fetch_sequencer_read(
    const npu_ir::FetchSequencerCommon& sequencer, std::span<const npu_ir_common::IrBuffer> inputs);

}  // namespace npu_executor_common
