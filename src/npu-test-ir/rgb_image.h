// Images as 8-bit RGB pixels, decoded from their encoded bytes and resized with a Lanczos
// filter of three lobes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"

namespace npu_test_ir {

struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // rows top to bottom, pixels left to right, R, G, B
};

// PNG, JPEG, TIFF, OpenEXR, GIF (its first frame on the full screen) and QOI, told apart by
// their signatures; alpha is dropped, 16-bit and float samples are brought to 8 bits. The
// decoder's error ("image too large" beyond 2^26 pixels, before any pixel is allocated), or
// "The image format could not be determined".
base::Result<RgbImage, base::Report> decode_image(std::span<const uint8_t> bytes);

// The image resampled to exactly width x height (the aspect ratio is not kept): a separable
// Lanczos-3 filter, widened by the scale when shrinking, rows first; each pass rounds to 8 bits.
RgbImage resize_lanczos3(const RgbImage& image, uint32_t width, uint32_t height);

}  // namespace npu_test_ir
