/*
 * Decodes OpenEXR images held in memory to 8-bit RGB. ExrSource lets the library read the byte
 * span as a stream, decode_exr reads the whole data window into a pixel array, and to_8_bits
 * converts the red, green and blue samples; alpha is ignored. Failures inside the library or the
 * stream arrive as exceptions and leave as a Report.
 */
#include <ImfArray.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

#include "npu-test-ir/internal/image_decoders.h"

namespace npu_test_ir::image_decoders {

namespace {

class ExrSource : public Imf::IStream {
 public:
  explicit ExrSource(std::span<const uint8_t> bytes) : Imf::IStream("image"), bytes_(bytes) {}

  // Follows the library's stream contract: n bytes in full or an exception, and a false result
  // once the last byte has been consumed.
  bool read(char c[], int n) override {
    if (position_ + static_cast<uint64_t>(n) > bytes_.size()) throw std::runtime_error("unexpected end of file");
    std::memcpy(c, bytes_.data() + position_, static_cast<size_t>(n));
    position_ += static_cast<uint64_t>(n);
    return position_ < bytes_.size();
  }
  uint64_t tellg() override { return position_; }
  void seekg(uint64_t position) override { position_ = position; }

 private:
  std::span<const uint8_t> bytes_;
  uint64_t position_ = 0;
};

// A linear sample clamped to [0, 1] and scaled to 8 bits.
uint8_t to_8_bits(float value) {
  // Written as a negated comparison so that NaN also becomes 0.
  if (!(value > 0.0f)) return 0;
  return static_cast<uint8_t>(std::lround(std::min(value, 1.0f) * 255.0f));
}

}  // namespace

base::Result<RgbImage, base::Report> decode_exr(std::span<const uint8_t> bytes) {
  try {
    ExrSource source(bytes);
    Imf::RgbaInputFile file(source);
    const Imath::Box2i window = file.dataWindow();
    // The window's bounds are inclusive, so 0 to 9 is 10 columns, and the 64-bit type keeps the
    // subtraction from overflowing int.
    const int64_t columns = int64_t{window.max.x} - window.min.x + 1;
    const int64_t rows = int64_t{window.max.y} - window.min.y + 1;
    if (!fits_image_limit(static_cast<uint64_t>(columns), static_cast<uint64_t>(rows))) {
      return base::unexpected(base::Report("Format error decoding OpenExr: image too large"));
    }
    const auto width = static_cast<uint32_t>(columns);
    const auto height = static_cast<uint32_t>(rows);
    Imf::Array2D<Imf::Rgba> pixels(height, width);
    // The library finds pixel (x, y) at base + x + y * width in the window's own coordinates, so
    // the base is shifted back by the window's origin. With min (2, 1) and width 4 the shift is 6
    // pixels, and (2, 1) lands on the array's first element.
    file.setFrameBuffer(&pixels[0][0] - window.min.x - window.min.y * static_cast<long>(width), 1, width);
    file.readPixels(window.min.y, window.max.y);
    RgbImage image{width, height, {}};
    image.pixels.reserve(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const Imf::Rgba& pixel = pixels[y][x];
        image.pixels.push_back(to_8_bits(pixel.r));
        image.pixels.push_back(to_8_bits(pixel.g));
        image.pixels.push_back(to_8_bits(pixel.b));
      }
    }
    return image;
  } catch (const std::exception& error) {
    return base::unexpected(base::Report(std::string("Format error decoding OpenExr: ") + error.what()));
  }
}

}  // namespace npu_test_ir::image_decoders
