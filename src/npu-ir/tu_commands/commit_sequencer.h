// The commit sequencer of a commit unit: the strided loops that walk its destination in SRAM,
// in the commit size the hardware takes, as the address sequencer's registers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/reflect.h"
#include "npu-config/slice_bitmap.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/shape/sequencer_layout.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_ir {

struct CommitSfrConfig {
  // The loops as the sequencer's limits, strides and start offset.
  npu_ir_common::SequencerLayout sequencer;
  uint64_t commit_in_size = 0;
  // The bytes of one commit.
  uint64_t commit_size = 0;
  npu_config::SliceBitmap slice_bitmap;
  // Outermost first, strides in bytes.
  std::vector<npu_ir_common::StridedAxis> loops;
  // The byte offset of the first committed byte.
  uint64_t base_offset = 0;
  friend bool operator==(const CommitSfrConfig&, const CommitSfrConfig&) = default;
};
VL_RECORD(CommitSfrConfig, "CommitSfrConfig", sequencer, commit_in_size, commit_size, slice_bitmap, loops, base_offset)

// The loops over `count` commits of `commit` bytes, outermost first: factors split off (2 while
// even, else the smallest odd divisor) until at most 65535 commits remain, each loop striding
// over the commits inside it. "infeasible commit size({})" for a prime count above 65535; a stride
// beyond 63 bits is an error.
base::Result<std::vector<npu_ir_common::StridedAxis>, base::Report> commit_block_loops(uint64_t count, uint64_t commit);

// The largest commit size of the configuration for the channels that divides `g`; none when no
// size does.
std::optional<uint64_t> largest_commit_size(uint64_t g, uint32_t channels);

}  // namespace npu_ir
