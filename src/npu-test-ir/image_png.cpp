/*
 * Decodes PNG to 8-bit RGB through libpng's simplified API: the first call reads the header, the
 * size is checked, and the second fills an RGBA buffer whose alpha is then dropped without
 * blending.
 */
#include <png.h>

#include <string>

#include "npu-test-ir/internal/image_decoders.h"

namespace npu_test_ir::image_decoders {

base::Result<RgbImage, base::Report> decode_png(std::span<const uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const auto failed = [&] {
    std::string message = std::string("Format error decoding Png: ") + image.message;
    png_image_free(&image);
    return base::unexpected(base::Report(std::move(message)));
  };
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) return failed();
  if (!fits_image_limit(image.width, image.height)) {
    png_image_free(&image);
    return base::unexpected(base::Report("Format error decoding Png: image too large"));
  }
  // Has to be set before PNG_IMAGE_SIZE, which derives the 4 bytes a pixel from it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which drop_alpha relies on.
  if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) return failed();
  return RgbImage{image.width, image.height, drop_alpha(rgba)};
}

}  // namespace npu_test_ir::image_decoders
