// Instruction-set records that the compiler writes into the IR and the loader reads back
// with base::json::read<T> (records by field name, all fields required, every failed field
// reported at once; enumerations by variant name). PeLocation (locations.h) and SliceBitmap
// (slice_bitmap.h) are read the same way.
#pragma once

#include <fmt/core.h>

#include <array>
#include <cstdint>

#include "base/reflect.h"

namespace npu_config {

// The register image of one indirect DMA descriptor (256 bytes, no gaps).
struct SequencerIndirect {
  uint64_t metadata = 0;
  uint16_t indirect_access = 0;  // the low three bits are the indirect index
  uint16_t _reserved = 0;
  uint32_t indirect_descriptor_access_count = 0;
  uint64_t source_base = 0;
  uint64_t destination_base = 0;
  std::array<uint16_t, 8> source_limits{};
  std::array<int32_t, 8> source_strides{};
  std::array<uint16_t, 8> destination_limits{};
  std::array<int32_t, 8> destination_strides{};
  std::array<uint32_t, 32> indirect_indices{};

  uint32_t indirect_index() const { return indirect_access & 0x7u; }

  friend bool operator==(const SequencerIndirect&, const SequencerIndirect&) = default;
  // Three lines: "indirect_index,metadata = 2,5", "src = 4096:[4:1, 2:64, ...]", "dst = ...".
  friend fmt::appender format_display(fmt::appender out, const SequencerIndirect& descriptor);
};
VL_RECORD(SequencerIndirect, "SequencerIndirect", metadata, indirect_access, _reserved,
          indirect_descriptor_access_count, source_base, destination_base, source_limits, source_strides,
          destination_limits, destination_strides, indirect_indices)

static_assert(sizeof(SequencerIndirect) == 256);

// The part of the tensor register file a tensor occupies.
VL_ENUM_CLASS(TrfRegion, uint8_t, FirstHalf, SecondHalf, Full)

// The context in which an NPU instruction ran.
VL_ENUM_CLASS(ExecutedContext, uint8_t, Main, Sub)

}  // namespace npu_config
