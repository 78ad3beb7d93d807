/*
 * Writes a feed buffer as a debug record in which the output shape, which the buffer does not
 * store, is computed for the occasion and placed among the stored fields.
 */
#include <fmt/format.h>

#include "base/debug.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/debug_fields.h"
#include "npu-ir/tu_commands/feed_buffer_shape.h"
#include "npu-ir/tu_commands/operation_unit.h"

namespace npu_ir {

bool debug_fmt(base::DebugWriter& writer, const FeedBuffer& buffer) {
  // A failed derivation does not return early: the result goes to derived_field as it is, holding
  // a shape or an error.
  const auto output = output_shape(buffer);
  return writer.record("FeedBuffer")
      .field("input_shape", rendered_field(buffer.input_shape))
      .field("element_type", rendered_field(buffer.element_type))
      .field("operations", rendered_field(buffer.operations))
      .field("sliding", rendered_field(buffer.sliding))
      .field("tilings", rendered_field(buffer.tilings))
      .field("num_channels", rendered_field(buffer.num_channels))
      .field("input_transpose", rendered_field(buffer.input_transpose))
      .field("output_shape", derived_field(output))
      .field("initial_shift_dim", rendered_field(buffer.initial_shift_dim))
      .finish();
}

}  // namespace npu_ir
