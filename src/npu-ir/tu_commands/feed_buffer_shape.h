// What the feed buffer presents to the dot-product engine: the width of the innermost run it
// holds, and its output, the innermost axis split into window starts (cut into the frame
// sizes, in the in-slice part) and window positions (the tail), with the tiling axes.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "base/result.h"

namespace npu_ir_common {
class ElementType;
struct BufferShape;
struct BufferStridedShape;
}  // namespace npu_ir_common

namespace npu_ir {

struct FeedBuffer;
struct FeedBufferOperation;

// A zero pad widens up to the element type's feed_buffer_width; a slice narrows (an offset
// past the width is an error).
base::Result<uint64_t, base::Report> apply(const FeedBufferOperation& operation, uint64_t width,
                                           const npu_ir_common::ElementType& element_type);

// The larger of the widest edit of the aligned tail volume (each edit applied to it alone) and
// the positions the windows span. No operation or an empty tail is an error.
base::Result<uint64_t, base::Report> input_width(const FeedBuffer& buffer);

// The input's strided form at the input width, its last axis split into frames ("/f") stepped
// by the step and window positions ("/w"); the first tail axis moved into the in-slice part and
// cut into the frame sizes ("/o", "/i"); an untagged stride-0 axis per tiling; aligned to the
// mac_width. A step of 0 and frames that the axis cannot hold are errors.
base::Result<npu_ir_common::BufferStridedShape, base::Report> strided_output_shape(const FeedBuffer& buffer);
// The same without strides.
base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const FeedBuffer& buffer);

// The tilings and the frame sizes, each count within 255 and their sum too.
base::Result<uint8_t, base::Report> extra_axis_count(const FeedBuffer& buffer);

// 2 for Bfloat16, RawInt8 and Int8; 4 for the 8-bit floats and the 4-bit kinds. Another type
// is an error.
base::Result<uint64_t, base::Report> transpose_factor(const npu_ir_common::ElementType& element_type);

}  // namespace npu_ir
