/*
 * Resizes RGB images with a separable Lanczos filter, one pass along x and then one along y. A
 * pass first works out which input positions contribute to an output position and with what weight
 * (lanczos_taps), then applies those taps to the three channels (resample). Values are rounded to
 * 8 bits between the passes, so swapping the passes can change the result slightly.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "npu-test-ir/rgb_image.h"

namespace npu_test_ir {

namespace {

constexpr double kLobes = 3.0;

double sinc(double x) {
  // The limit at 0, where the quotient below would be 0 / 0.
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return x >= -kLobes && x < kLobes ? sinc(x) * sinc(x / kLobes) : 0.0; }

// The input positions and normalised weights of every output position along one axis.
struct Taps {
  // weights[out][k] belongs to input position first[out] + k.
  std::vector<uint32_t> first;
  std::vector<std::vector<double>> weights;
};

Taps lanczos_taps(uint32_t in_size, uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  // Shrinking stretches the filter so that it covers the input pixels between output positions;
  // enlarging keeps its natural width.
  const double widen = std::max(scale, 1.0);
  const double support = kLobes * widen;
  Taps taps;
  taps.first.reserve(out_size);
  taps.weights.reserve(out_size);
  for (uint32_t out = 0; out < out_size; ++out) {
    // Pixel centres lie at half positions. From 8 to 4 pixels, scale is 2 and support 6; output 0
    // has its centre at 1.0 and takes inputs 0 to 6, the window being cut at the left edge.
    const double center = (out + 0.5) * scale;
    const auto lo = static_cast<int64_t>(std::max(0.0, std::floor(center - support + 0.5)));
    const auto hi = static_cast<int64_t>(std::min(static_cast<double>(in_size), std::floor(center + support + 0.5)));
    std::vector<double> weights;
    double sum = 0.0;
    for (int64_t i = lo; i < hi; ++i) {
      weights.push_back(lanczos3((static_cast<double>(i) - center + 0.5) / widen));
      sum += weights.back();
    }
    // Dividing by the sum keeps flat colours unchanged, also where an edge cuts the window short.
    if (sum != 0.0) {
      for (double& w : weights) w /= sum;
    }
    taps.first.push_back(static_cast<uint32_t>(lo));
    taps.weights.push_back(std::move(weights));
  }
  return taps;
}

// The filter has negative lobes, so sums next to sharp edges can fall below 0 or rise above 255.
uint8_t to_8_bits(double value) { return static_cast<uint8_t>(std::clamp(std::round(value), 0.0, 255.0)); }

// Resamples along x (`along_rows`) or y; the other size stays.
RgbImage resample(const RgbImage& image, uint32_t size, bool along_rows) {
  const Taps taps = lanczos_taps(along_rows ? image.width : image.height, size);
  RgbImage out{along_rows ? size : image.width, along_rows ? image.height : size, {}};
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  // Distance in bytes between neighbouring taps: one pixel along x, one row along y.
  const size_t step = along_rows ? 3 : static_cast<size_t>(image.width) * 3;
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      const uint32_t at = along_rows ? x : y;
      const size_t first = along_rows ? (static_cast<size_t>(y) * image.width + taps.first[at]) * 3
                                      : (static_cast<size_t>(taps.first[at]) * image.width + x) * 3;
      for (size_t channel = 0; channel < 3; ++channel) {
        double sum = 0.0;
        const std::vector<double>& weights = taps.weights[at];
        for (size_t k = 0; k < weights.size(); ++k) sum += weights[k] * image.pixels[first + k * step + channel];
        out.pixels[(static_cast<size_t>(y) * out.width + x) * 3 + channel] = to_8_bits(sum);
      }
    }
  }
  return out;
}

}  // namespace

RgbImage resize_lanczos3(const RgbImage& image, uint32_t width, uint32_t height) {
  if (image.width == width && image.height == height) return image;
  // Gives zero-filled pixels and keeps a size of 0 away from the division in lanczos_taps.
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) {
    return RgbImage{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  }
  // From 100x50 to 20x10 the first pass gives 20x50 and the second 20x10; a pass whose size
  // already matches is skipped.
  RgbImage rows = image.width == width ? image : resample(image, width, true);
  return rows.height == height ? rows : resample(rows, height, false);
}

}  // namespace npu_test_ir
