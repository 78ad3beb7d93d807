// The fields the fetch stages read of either form of a fetch sequencer that the record
// queries (npu-ir/tu_commands/fetch_output.h) leave out, and the slice count the stages cut
// every stream by.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_executor_common {

const npu_ir_common::StridedAxes& fetch_projection(const npu_ir::FetchSequencerCommon& sequencer);
const npu_ir::fetch::FetchMode& fetch_mode(const npu_ir::FetchSequencerCommon& sequencer);
const npu_ir::fetch::Padding& fetch_padding(const npu_ir::FetchSequencerCommon& sequencer);
const std::optional<std::vector<int64_t>>& fetch_custom_bases(const npu_ir::FetchSequencerCommon& sequencer);

// The slices of one execution (chips x clusters x slices); 0 stops, as a divisor.
uint64_t execution_slices();
// The bytes of each of `slices` equal parts of `length` bytes: a remainder stops ("called
// `Option::unwrap()` on a `None` value"), and so do parts of no bytes ("chunk size must be
// non-zero").
uint64_t execution_slice_length(uint64_t length, uint64_t slices);

}  // namespace npu_executor_common
