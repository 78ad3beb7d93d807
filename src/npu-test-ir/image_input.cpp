/*
 * Turns one encoded picture into a tensor input: decode_image recognises the format from the
 * bytes, and the picture is stretched to the shape's size without keeping its proportions.
 */
#include "npu-test-ir/image_input.h"

#include "npu-ir-common/shape/shape.h"
#include "npu-test-ir/rgb_image.h"

namespace npu_test_ir {

base::Result<npu_ir_common::IrBuffer, base::Report> image_input(const npu_ir_common::IrBuffer& encoded,
                                                                const npu_ir_common::Shape& shape) {
  const RgbImage image = VL_TRY(decode_image(encoded.as_slice()));
  const uint64_t width = VL_TRY(shape.width());
  const uint64_t height = VL_TRY(shape.height());
  RgbImage resized = resize_lanczos3(image, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  // Three bytes a pixel: a 224 by 224 shape gives 150528 bytes.
  return npu_ir_common::IrBuffer::from_vec(std::move(resized.pixels));
}

}  // namespace npu_test_ir
