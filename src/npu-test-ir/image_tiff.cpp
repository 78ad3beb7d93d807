/*
 * Decodes TIFF to 8-bit RGB through libtiff, which reaches the bytes in memory by way of client
 * callbacks over a TiffSource. decode_tiff opens the source, checks the size given by the tags,
 * has libtiff convert the image to packed 32-bit pixels and copies three channels out of them.
 */
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "npu-test-ir/internal/image_decoders.h"

namespace npu_test_ir::image_decoders {

namespace {

// The encoded bytes as the file libtiff reads.
struct TiffSource {
  std::span<const uint8_t> bytes;
  toff_t position = 0;
};

// A seek may leave the position past the end; nothing is left to read then, and the count is 0.
tsize_t tiff_read(thandle_t handle, tdata_t data, tsize_t size) {
  auto& source = *static_cast<TiffSource*>(handle);
  const toff_t left = source.position < source.bytes.size() ? source.bytes.size() - source.position : 0;
  const auto count = static_cast<toff_t>(std::min<toff_t>(left, static_cast<toff_t>(size)));
  std::memcpy(data, source.bytes.data() + source.position, count);
  source.position += count;
  return static_cast<tsize_t>(count);
}

tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }

// toff_t is unsigned, so a negative offset arrives as a huge number and the addition wraps to the
// intended position: from 100, an offset of -4 gives 96.
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto& source = *static_cast<TiffSource*>(handle);
  const toff_t base = whence == SEEK_CUR ? source.position : whence == SEEK_END ? source.bytes.size() : 0;
  source.position = base + offset;
  return source.position;
}

// The source lives on decode_tiff's stack and owns nothing, so there is nothing to release.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return static_cast<TiffSource*>(handle)->bytes.size(); }
// A result of 0 says that mapping is unavailable, which leaves tiff_read as the way to the data.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

}  // namespace

base::Result<RgbImage, base::Report> decode_tiff(std::span<const uint8_t> bytes) {
  const auto failed = [] { return base::unexpected(base::Report("Format error decoding Tiff")); };
  TiffSource source{bytes};
  // These handlers are process-wide in libtiff; with none installed no messages are printed, and
  // failures show only in the results of the calls.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TIFF* tiff = TIFFClientOpen("image", "rm", &source, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size, tiff_map,
                              tiff_unmap);
  if (tiff == nullptr) return failed();
  uint32_t width = 0;
  uint32_t height = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  if (!fits_image_limit(width, height)) {
    TIFFClose(tiff);
    return base::unexpected(base::Report("Format error decoding Tiff: image too large"));
  }
  std::vector<uint32_t> abgr(static_cast<size_t>(width) * height);
  const int read = TIFFReadRGBAImageOriented(tiff, width, height, abgr.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tiff);
  if (read == 0) return failed();
  RgbImage image{width, height, {}};
  image.pixels.reserve(abgr.size() * 3);
  // The R macro takes the lowest byte, so 0xFF332211 gives 0x11, 0x22 and 0x33.
  for (const uint32_t pixel : abgr) {
    image.pixels.push_back(static_cast<uint8_t>(TIFFGetR(pixel)));
    image.pixels.push_back(static_cast<uint8_t>(TIFFGetG(pixel)));
    image.pixels.push_back(static_cast<uint8_t>(TIFFGetB(pixel)));
  }
  return image;
}

}  // namespace npu_test_ir::image_decoders
