// The commit unit's conversion of its committed bytes: a copy without conversion; with one,
// every little-endian f32 becomes a little-endian bf16 (npu_alu::bf16_narrow_flushing, or its
// ReLU twin), so that the result is half as long.
#pragma once

#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_ir {

// The bytes a commit of `input_bytes` writes; an error under a conversion when the input is not
// whole f32 values.
base::Result<uint64_t, base::Report> committed_bytes(CommitConversion conversion, uint64_t input_bytes);

// Writes the committed bytes of `input` into `output`, which holds committed_bytes of them (a
// broken invariant otherwise); committed_bytes' error for an input of no whole f32 values.
base::Result<void, base::Report> convert_commit_data(CommitConversion conversion, std::span<const uint8_t> input,
                                                     std::span<uint8_t> output);

}  // namespace npu_ir
