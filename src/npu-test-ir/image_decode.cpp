/*
 * Picks a decoder from the leading bytes of an encoded image, and holds the size check and the
 * alpha removal that decoders share. Only the signature is compared here; the chosen decoder
 * receives the whole input, signature included, and reports its own errors.
 */
#include <algorithm>
#include <string_view>

#include "npu-test-ir/internal/image_decoders.h"
#include "npu-test-ir/rgb_image.h"

namespace npu_test_ir {

namespace {

// Input shorter than the signature never matches, so empty input ends in the undetermined-format
// error. The cast matters where char is signed, as 0x89 would otherwise compare as a negative
// number.
bool starts_with(std::span<const uint8_t> bytes, std::string_view signature) {
  return bytes.size() >= signature.size() && std::equal(signature.begin(), signature.end(), bytes.begin(),
                                                        [](char s, uint8_t b) { return static_cast<uint8_t>(s) == b; });
}

}  // namespace

// Both sizes are bounded before they are multiplied, which keeps the product within 2^52 and free
// of wraparound. 8192 by 8192 is exactly the limit and passes; 8192 by 8193 does not.
bool image_decoders::fits_image_limit(uint64_t width, uint64_t height) {
  return width <= kMaxImagePixels && height <= kMaxImagePixels && width * height <= kMaxImagePixels;
}

std::vector<uint8_t> image_decoders::drop_alpha(std::span<const uint8_t> rgba) {
  std::vector<uint8_t> rgb;
  rgb.reserve(rgba.size() / 4 * 3);
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
  return rgb;
}

base::Result<RgbImage, base::Report> decode_image(std::span<const uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return image_decoders::decode_png(bytes);
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return image_decoders::decode_jpeg(bytes);
  // The sv suffix keeps the zero byte inside the literal, so four bytes are compared.
  if (starts_with(bytes, "II*\0"sv) || starts_with(bytes, "MM\0*"sv)) return image_decoders::decode_tiff(bytes);
  if (starts_with(bytes, "\x76\x2f\x31\x01"sv)) return image_decoders::decode_exr(bytes);
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return image_decoders::decode_gif(bytes);
  if (starts_with(bytes, "qoif"sv)) return image_decoders::decode_qoi(bytes);
  return base::unexpected(base::Report("The image format could not be determined"));
}

}  // namespace npu_test_ir
