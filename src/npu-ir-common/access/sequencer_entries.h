// Conversions between outside descriptions of a memory layout and the system's: a strided shape
// from plain sizes and strides, and the eight stride entries of an address sequencer.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_ir_common {

// Untagged axes of the given sizes and strides, offset 0. Lists of different lengths and
// negative strides (the message carries "Negative strides are not supported.") stop.
StridedShape strided_shape_from_sizes_and_strides(std::span<const uint64_t> sizes, std::span<const int64_t> strides);

// Entry 0 for the innermost axis, entry k for the k-th axis counted from it, 0 past the axes.
struct SequencerStrides {
  std::array<int32_t, 8> entries{};
  uint64_t offset = 0;
  friend bool operator==(const SequencerStrides&, const SequencerStrides&) = default;
};
VL_RECORD(SequencerStrides, "SequencerStrides", entries, offset)

// The strides outermost first. "insufficient sequencer entries: required {}" above eight axes,
// "out of range integral type conversion attempted" for a stride beyond i32.
base::Result<SequencerStrides, base::Report> sequencer_stride_entries(uint64_t offset,
                                                                      std::span<const int64_t> strides);

}  // namespace npu_ir_common
