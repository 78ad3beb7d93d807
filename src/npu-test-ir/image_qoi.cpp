/*
 * Decodes QOI images to RGB without a library. Two pieces of state pass from chunk to chunk, the
 * current pixel and a table of 64 previously seen pixels; a chunk replaces the pixel, adjusts it
 * or repeats it. Alpha is tracked because it enters the table's hash, but it is not written to the
 * image.
 */
#include <array>

#include "npu-test-ir/internal/image_decoders.h"

namespace npu_test_ir::image_decoders {

namespace {

struct QoiPixel {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

uint32_t big_endian_u32(std::span<const uint8_t> bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// The start pixel, black with alpha 255, hashes to 2805 % 64, which is slot 53.
size_t qoi_hash(const QoiPixel& p) { return (p.r * 3u + p.g * 5u + p.b * 7u + p.a * 11u) % 64; }

base::Report qoi_error(const char* what) { return base::Report(std::string("Format error decoding Qoi: ") + what); }

}  // namespace

// The format's header (magic, big-endian width and height, channels, colour space), its six
// chunk kinds and its end marker.
base::Result<RgbImage, base::Report> decode_qoi(std::span<const uint8_t> bytes) {
  constexpr size_t kHeader = 14;
  constexpr size_t kEndMarker = 8;
  if (bytes.size() < kHeader + kEndMarker) return base::unexpected(qoi_error("truncated file"));
  const uint32_t width = big_endian_u32(bytes.subspan(4));
  const uint32_t height = big_endian_u32(bytes.subspan(8));
  const uint64_t count = uint64_t{width} * height;
  if (bytes[12] != 3 && bytes[12] != 4) return base::unexpected(qoi_error("invalid number of channels"));
  if (!fits_image_limit(width, height)) return base::unexpected(qoi_error("image too large"));
  RgbImage image{width, height, {}};
  image.pixels.reserve(count * 3);
  std::array<QoiPixel, 64> seen{};
  // Table entries start with alpha 0, unlike a default QoiPixel, whose alpha is 255.
  seen.fill(QoiPixel{0, 0, 0, 0});
  QoiPixel pixel;
  size_t at = kHeader;
  const size_t end = bytes.size() - kEndMarker;
  for (uint64_t produced = 0; produced < count;) {
    if (at >= end) return base::unexpected(qoi_error("unexpected end of data"));
    const uint8_t tag = bytes[at++];
    uint64_t run = 1;
    // Tested before the two-bit tags, as 0xFE and 0xFF would otherwise pass for runs of 63 and 64.
    if (tag == 0xFE || tag == 0xFF) {
      const size_t size = tag == 0xFE ? 3 : 4;
      if (at + size > end) return base::unexpected(qoi_error("unexpected end of data"));
      pixel.r = bytes[at];
      pixel.g = bytes[at + 1];
      pixel.b = bytes[at + 2];
      if (size == 4) pixel.a = bytes[at + 3];
      at += size;
    } else if ((tag >> 6) == 0) {
      pixel = seen[tag & 0x3F];
    } else if ((tag >> 6) == 1) {
      // Two-bit differences carry a bias of 2, giving -2 to 1, and the cast wraps modulo 256: tag
      // 0x40 turns a channel of 1 into 255.
      pixel.r = static_cast<uint8_t>(pixel.r + ((tag >> 4) & 3) - 2);
      pixel.g = static_cast<uint8_t>(pixel.g + ((tag >> 2) & 3) - 2);
      pixel.b = static_cast<uint8_t>(pixel.b + (tag & 3) - 2);
    } else if ((tag >> 6) == 2) {
      if (at >= end) return base::unexpected(qoi_error("unexpected end of data"));
      const uint8_t next = bytes[at++];
      // Green's difference spans -32 to 31, and those of red and blue are coded relative to it.
      // Tag 0xA1 followed by 0x97 gives dg 1, then red +2, green +1 and blue 0.
      const int dg = (tag & 0x3F) - 32;
      pixel.r = static_cast<uint8_t>(pixel.r + dg + (next >> 4) - 8);
      pixel.g = static_cast<uint8_t>(pixel.g + dg);
      pixel.b = static_cast<uint8_t>(pixel.b + dg + (next & 0x0F) - 8);
    } else {
      run = (tag & 0x3F) + 1u;
    }
    seen[qoi_hash(pixel)] = pixel;
    // The second condition cuts off a run that would go past the image's last pixel.
    for (uint64_t i = 0; i < run && produced < count; ++i, ++produced) {
      image.pixels.insert(image.pixels.end(), {pixel.r, pixel.g, pixel.b});
    }
  }
  return image;
}

}  // namespace npu_test_ir::image_decoders
