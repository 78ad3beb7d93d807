#include <fmt/format.h>

#include "base/debug.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/feed_buffer_shape.h"
#include "npu-ir/tu_commands/operation_unit.h"

namespace npu_ir {

bool debug_fmt(base::DebugWriter& writer, const FeedBuffer& buffer) {
  const auto output = output_shape(buffer);
  const auto field = [](const auto& value) {
    return [&value](base::DebugWriter& w) { return base::render_debug(w, value); };
  };
  return writer.record("FeedBuffer")
      .field("input_shape", field(buffer.input_shape))
      .field("element_type", field(buffer.element_type))
      .field("operations", field(buffer.operations))
      .field("sliding", field(buffer.sliding))
      .field("tilings", field(buffer.tilings))
      .field("num_channels", field(buffer.num_channels))
      .field("input_transpose", field(buffer.input_transpose))
      .field("output_shape",
             [&](base::DebugWriter& w) {
               return output ? base::render_debug(w, *output)
                             : w.write(fmt::format("<{}>", output.error().message()));
             })
      .field("initial_shift_dim", field(buffer.initial_shift_dim))
      .finish();
}

}  // namespace npu_ir
