// The records of the concatenation and parallel-copy commands of the tensor unit. A parallel
// copy moves one piece of the input into the output, then further pieces of the output into
// other places of the output; each piece is a source and a destination interval of one length
// on the partitioning axis and on the in-slice axis of the buffer layout.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <vector>

#include "base/debug_writer.h"
#include "base/reflect.h"
#include "npu-ir-common/axis/axis_index.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_ir {

// One axis of one copy: [source_offset, +size) goes to [destination_offset, +size).
// Printed "(4..6) -> (0..2)"; the ends are plain 64-bit sums.
struct CommandParallelCopyRange {
  uint64_t source_offset = 0;
  uint64_t destination_offset = 0;
  uint64_t size = 0;
  friend bool operator==(const CommandParallelCopyRange&, const CommandParallelCopyRange&) = default;
  friend fmt::appender format_display(fmt::appender out, const CommandParallelCopyRange& range);
  friend bool debug_fmt(base::DebugWriter& writer, const CommandParallelCopyRange& range);
};
VL_RECORD(CommandParallelCopyRange, "CommandParallelCopyRange", source_offset, destination_offset, size)

// One copy. Printed "partitioning_range: <range>, in_slice_range: <range>", also as its
// debug form.
struct CommandParallelCopyInner {
  CommandParallelCopyRange partitioning_range;
  CommandParallelCopyRange in_slice_range;
  friend bool operator==(const CommandParallelCopyInner&, const CommandParallelCopyInner&) = default;
  friend fmt::appender format_display(fmt::appender out, const CommandParallelCopyInner& inner);
  friend bool debug_fmt(base::DebugWriter& writer, const CommandParallelCopyInner& inner);
};
VL_RECORD(CommandParallelCopyInner, "CommandParallelCopyInner", partitioning_range, in_slice_range)

struct CommandParallelCopy {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::BufferShape output_shape;
  npu_ir_common::ElementType element_type;
  npu_ir_common::AxisIndex partitioning_axis;
  npu_ir_common::AxisIndex in_slice_axis;
  // The one copy out of the input, then the copies within the output, in order.
  CommandParallelCopyInner range_from_input;
  std::vector<CommandParallelCopyInner> ranges_from_output;
  friend bool operator==(const CommandParallelCopy&, const CommandParallelCopy&) = default;
};
VL_RECORD(CommandParallelCopy, "CommandParallelCopy", input_shape, output_shape, element_type, partitioning_axis,
          in_slice_axis, range_from_input, ranges_from_output)

// Joins its inputs along `axis` at `offsets`; neither is checked against the shape here.
// Printed "axis: 2\noffsets: [0, 8]", without a final line feed.
struct CommandConcat {
  npu_ir_common::BufferShape output_shape;
  npu_ir_common::ElementType element_type;
  npu_ir_common::AxisIndex axis;
  std::vector<uint64_t> offsets;
  friend bool operator==(const CommandConcat&, const CommandConcat&) = default;
  friend fmt::appender format_display(fmt::appender out, const CommandConcat& concat);
};
VL_RECORD(CommandConcat, "CommandConcat", output_shape, element_type, axis, offsets)

}  // namespace npu_ir
