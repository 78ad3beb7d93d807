// The input buffer of an encoded image: decoded, resized to the tensor's Width and Height
// (rgb_image.h) and laid out as 8-bit RGB rows; the element type plays no part.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"

namespace npu_ir_common {
class Shape;
}  // namespace npu_ir_common

namespace npu_test_ir {

// The decoder's error, or that of a shape without a Width or a Height axis.
base::Result<npu_ir_common::IrBuffer, base::Report> image_input(const npu_ir_common::IrBuffer& encoded,
                                                                const npu_ir_common::Shape& shape);

}  // namespace npu_test_ir
