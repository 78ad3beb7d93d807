// One decoder per image format, each of bytes that carry its signature.
#pragma once

#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-test-ir/rgb_image.h"

namespace npu_test_ir::image_decoders {

base::Result<RgbImage, base::Report> decode_png(std::span<const uint8_t> bytes);
base::Result<RgbImage, base::Report> decode_jpeg(std::span<const uint8_t> bytes);
base::Result<RgbImage, base::Report> decode_tiff(std::span<const uint8_t> bytes);
base::Result<RgbImage, base::Report> decode_exr(std::span<const uint8_t> bytes);
base::Result<RgbImage, base::Report> decode_gif(std::span<const uint8_t> bytes);
base::Result<RgbImage, base::Report> decode_qoi(std::span<const uint8_t> bytes);

// Whether an image of these sizes is small enough to decode: at most kMaxImagePixels pixels.
// A header may claim an image far larger than its data holds; each decoder asks before it
// allocates the pixels, and refuses a larger one with "image too large".
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 26;
bool fits_image_limit(uint64_t width, uint64_t height);

// RGBA rows to RGB rows, alpha dropped.
std::vector<uint8_t> drop_alpha(std::span<const uint8_t> rgba);

}  // namespace npu_test_ir::image_decoders
