// The per-core buffers of a program run's profile collection: for every marked buffer that has
// a span table, its two owner handles, and its window on each core of a range inside one base
// window. Both select the same buffers in the same order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sprinter/npu/span.h"

namespace generator {

struct ProgramBufferRecord {
  // The buffer takes part when non-zero.
  std::uint16_t marker = 0;
  // Indexed by core number: the place of the buffer's part for that core.
  std::optional<std::vector<sprinter::Subspan>> per_core_spans;
  std::shared_ptr<const void> first_owner;
  std::shared_ptr<const void> second_owner;
};

using BufferOwners = std::pair<std::shared_ptr<const void>, std::shared_ptr<const void>>;

std::vector<BufferOwners> marked_buffer_owners(std::span<const ProgramBufferRecord> buffers);

// One list per core of [first, end), in core order, of the selected buffers' windows. A core
// outside a span table stops with "core {} is outside the span table of {} cores"; a span that
// does not fit the base window with "{:?}.slice({:?}) out of bounds" (sprinter::Span::slice).
std::vector<std::vector<sprinter::Span>> per_core_buffer_windows(std::span<const ProgramBufferRecord> buffers,
                                                                 const sprinter::Span& base, std::uint64_t first,
                                                                 std::uint64_t end);

}  // namespace generator
