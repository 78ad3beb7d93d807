// The walk of a fetch sequencer: the axes its fetch keeps whole, the fetch shape (its loop
// levels stepped by the fetch size), the sequencer configuration for given SRAM inputs, and
// the index list an indirect fetch uses on a slice.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_selector.h"
#include "npu-ir-common/shape/sequencer_layout.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"

namespace npu_ir {

// By fetch mode: the tiled axis of several tables, the target axes a zero-point loop shares
// with its zero points, the indirect axis; then each padded last axis and its valid-count
// axis, the per-axis conversion axis, Last when one of them needs the innermost axis whole,
// the "interleave" axis, and every SparseLabelStride projection axis. Errors: a tiled tag no
// projection axis carries, an indirect or conversion axis the target shape lacks.
base::Result<std::vector<npu_ir_common::AxisSelector>, base::Report> preserved_axes(const FetchSequencer& fetch);

// The loop levels for the preserved axes, the innermost stepped by the fetch size, then runs
// between the selected axes merged; the offset is the levels' byte offset.
base::Result<npu_ir_common::StridedAxes, base::Report> fetch_shape(const FetchSequencer& fetch);

// Walks the loop levels of `shape` as the sequencer's registers: its limits, its strides (both
// innermost first) and its base. Errors: InsufficientSequencerEntries above eight levels, a
// limit above 65535, a negative base or one of 2^32 or more, a stride beyond 32 bits.
base::Result<npu_ir_common::SequencerLayout, base::Report> sequencer_registers(const npu_ir_common::StridedAxes& shape);

// The sequencer configuration for SRAM inputs at `bases` (in sram_access_width words): two
// for an interleaving fetch, else one. A negative offset wraps by one slice address space.
base::Result<npu_ir_common::SequencerLayout, base::Report> sequencer_config(const FetchSequencer& fetch,
                                                                            std::span<const uint32_t> bases);

// The index list of slice `slice`: its bits outside the broadcast positions, from the highest
// bit of the slice count down, make the list's number. A number past the lists is an error.
base::Result<std::span<const uint16_t>, base::Report> indices_for_slice(const fetch::IndirectIndices& indices,
                                                                        uint64_t slice);

}  // namespace npu_ir
