/*
 * Renders the copy and concatenation records as text, with the display form of a range nested in
 * that of a whole copy.
 */
#include "npu-ir/tu_commands/copy_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace npu_ir {

fmt::appender format_display(fmt::appender out, const CommandParallelCopyRange& range) {
  return fmt::format_to(out, "({}..{}) -> ({}..{})", range.source_offset, range.source_offset + range.size,
                        range.destination_offset, range.destination_offset + range.size);
}

bool debug_fmt(base::DebugWriter& writer, const CommandParallelCopyRange& range) {
  // The debug form goes through the display form, so a change to format_display changes both.
  return writer.write(fmt::format("{}", range));
}

fmt::appender format_display(fmt::appender out, const CommandParallelCopyInner& inner) {
  return fmt::format_to(out, "partitioning_range: {}, in_slice_range: {}", inner.partitioning_range,
                        inner.in_slice_range);
}

bool debug_fmt(base::DebugWriter& writer, const CommandParallelCopyInner& inner) {
  return writer.write(fmt::format("{}", inner));
}

fmt::appender format_display(fmt::appender out, const CommandConcat& concat) {
  // The offsets keep their stored order; an empty list prints as "offsets: []".
  return fmt::format_to(out, "axis: {}\noffsets: [{}]", concat.axis.value, fmt::join(concat.offsets, ", "));
}

}  // namespace npu_ir
