// The checks a fetch sequencer passes before it is used: against the limits of the fetch
// hardware and of the chip variant, in a fixed order, the first broken one reported.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"

namespace npu_ir {

// Success at once while `unverified` is set. Otherwise, in order: the element width (4, 8, 16
// or 32 bits), a valid fetch size, the output shape, whole tails for fetches narrower than an
// SRAM word, preserved axes aligned to the fetch, the projection offset in whole SRAM words
// (but for a main-context tensor loop), a sequencer configuration that can be built, the chip
// variant, the table key widths, at most 32 output bytes per fetch, the index lists of an
// indirect loop, and the per-slice padding.
base::Result<void, base::Report> verify(const FetchSequencer& fetch);

// A per-slice padding repeats one cluster's paddings for every cluster of the execution.
base::Result<void, base::Report> verify_per_slice(const fetch::Padding& padding);

// Whether the record uses a feature only morvanth-s has: padding of the first valid axis or
// after the conversion, 4-bit table keys, several tables, zero-point loops, or one of the
// conversions to int9 and from fp8 to bf16. The conversion's error is the error.
base::Result<bool, base::Report> requires_morvanth_s(const FetchSequencer& fetch);

}  // namespace npu_ir
