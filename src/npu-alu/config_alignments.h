// Alignments derived from the process-wide hardware configuration, used as the alignments of
// aligned numbers ("AlignedNum(alignment: {}, inner: {})").
#pragma once

#include <cstdint>

namespace npu_alu {

// The SRAM access width.
uint32_t global_config_alignment();
// The fetch network width rounded down to whole SRAM accesses; an SRAM access width of 0 stops.
uint64_t global_config_aligned_size();
// slices x clusters x chips x 8, in 64 bits (beyond them a stop).
uint64_t global_config_totals();

}  // namespace npu_alu
