// The padding of a fetched stream: the first `pad_count` elements of the first frame along
// the padded last axis, and the elements past a valid count in its last two frames, take the
// pad value, nibble by nibble, so that 4-bit and wider types share one rule (the pad fill of
// npu-ir/tu_commands/pad_nibble_fill.h). Each entry acts once: before the conversion, or
// after it when its `after_conversion` is set.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_executor_common {

// One entry, on every slice or only on `slice_index`, at the moment `after` (false: before
// the conversion). Errors: "invalid last axis {}", "invalid valid count axis {}", "pad_after
// neither conversion nor table lookup", the fetch size's, a geometry past 64 bits. Stops: a
// storage width that is no whole number of nibbles (bytes for DoubleInt4), an empty fixed
// valid-count list, a per-axis valid count without its axis, a lane without a valid count,
// zero periods.
base::Result<void, base::Report> pad_fetched(const npu_ir::FetchSequencerCommon& sequencer,
                                             npu_ir_common::IrBuffer& buffer, const npu_ir::fetch::SlicePadding& entry,
                                             bool per_slice, uint64_t slice_index, bool after);

// The sequencer's padding: one entry on every slice, or entry i on slice i, the first error
// ending the list.
base::Result<void, base::Report> pad_fetched_all(const npu_ir::FetchSequencerCommon& sequencer,
                                                 npu_ir_common::IrBuffer& buffer, bool after);

}  // namespace npu_executor_common
