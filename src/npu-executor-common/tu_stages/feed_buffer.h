// The feed buffer of a tensor-unit pass: a shift register between the fetch network and the
// dot-product engine. Each fetched row is padded in front by one 64-bit lane group less one
// element, behind to the register length; at every shift step the engine reads a window of the
// register moved by that step's operation (a left zero pad or a slice), the operations taken in
// turn.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct FeedBuffer;
}

namespace npu_executor_common {

// The stream the engine reads, laid out by the record's output shape; padding reads as the
// element type's zero (its zero point when quantized); 4-bit data is moved one value a byte and
// leaves packed. With the input transpose, the rows cut to the feed-buffer width have the
// channel blocks of their first tail axis transposed before the padding. Errors: the stream's
// tensor, the output shape's, the splits of the input transpose ("split (axis_index: {},
// inner_size: {}) is not valid on shape({})"). Stops: element types without a feed-buffer
// width or, for the transpose, a channel block, no operation ("called `Option::unwrap()` on a
// `None` value"), a window reaching past the padded rows.
base::Result<npu_ir_common::TensorLike, base::Report> calculate_feed_buffer(const npu_ir::FeedBuffer& feed_buffer,
                                                                            const npu_ir_common::IrBuffer& stream);

}  // namespace npu_executor_common
