// The commit unit, the last stage of a tensor-unit command: the stream leaving the pipeline
// becomes source bytes (each commit word cut to `commit_in_size`, f32 narrowed to bf16 on
// request, packed rows spread out to their slices), and every slice's source bytes are
// scattered through the commit projection into the slice's region of the destination, skipping
// the slices the bitmap leaves out and shifted by the slice's custom base. Destination bytes no
// position reaches keep their contents.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct CommitUnit;
}  // namespace npu_ir

namespace npu_executor_common {

// The first `valid` bytes of every `commit`-byte chunk of the input (the last chunk may be
// shorter), each passed through the unit's conversion, in chunk order. A chunk shorter than
// `valid` stops ("range end index {} out of range for slice of length {}"), and so does a
// converted piece of no whole f32 values ("index out of bounds: ..."), each when a chunk meets
// it, the length first: no input, no stop. `commit` must be above 0.
base::Result<std::vector<uint8_t>, base::Report> commit_stream_bytes(std::span<const uint8_t> input, uint64_t commit,
                                                                     uint64_t valid, const npu_ir::CommitUnit& unit);

// Writes `stream` into `destination` (made its own first). Errors: the commit projection's, the
// conversion's, and "out of range integral type conversion attempted" for a position before its
// region (earlier slices stay written). Stops: a configuration or lengths that do not divide into
// the slices, a word shorter than commit_in_size, a custom base list shorter than the slices it
// serves, a projection reaching past the slice's source bytes or its destination region.
base::Result<void, base::Report> calculate_commit_unit(const npu_ir::CommitUnit& unit,
                                                       const npu_ir_common::IrBuffer& stream,
                                                       npu_ir_common::IrBuffer& destination);

}  // namespace npu_executor_common
