/*
 * Picks the marked buffers that have a span table and yields, from separate calls, their owner
 * handles and their windows on each core. Both functions filter through selected, so for the same
 * records entry i of a core's list belongs to entry i of the owners.
 */
#include "generator/backend/buffer_windows.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace generator {

namespace {

bool selected(const ProgramBufferRecord& buffer) { return buffer.marker != 0 && buffer.per_core_spans.has_value(); }

}  // namespace

std::vector<BufferOwners> marked_buffer_owners(std::span<const ProgramBufferRecord> buffers) {
  std::vector<BufferOwners> owners;
  for (const ProgramBufferRecord& buffer : buffers) {
    if (selected(buffer)) owners.emplace_back(buffer.first_owner, buffer.second_owner);
  }
  return owners;
}

std::vector<std::vector<sprinter::Span>> per_core_buffer_windows(std::span<const ProgramBufferRecord> buffers,
                                                                 const sprinter::Span& base, std::uint64_t first,
                                                                 std::uint64_t end) {
  std::vector<std::vector<sprinter::Span>> windows;
  for (std::uint64_t core = first; core < end; ++core) {
    // Added even when no buffer is selected, so windows[i] is core first + i: with first 2 and end
    // 4, core 3 sits at index 1.
    std::vector<sprinter::Span>& on_core = windows.emplace_back();
    for (const ProgramBufferRecord& buffer : buffers) {
      if (!selected(buffer)) continue;
      const std::vector<sprinter::Subspan>& spans = *buffer.per_core_spans;
      if (core >= spans.size()) {
        base::panic(fmt::format("core {} is outside the span table of {} cores", core, spans.size()));
      }
      on_core.push_back(base.slice(spans[core]));
    }
  }
  return windows;
}

}  // namespace generator
