/*
 * Decodes the first frame of a GIF to RGB with giflib. GifSource feeds the library from memory
 * through gif_read; decode_gif then slurps the file, picks the frame's palette and transparent
 * index, and paints the frame onto a black canvas of the logical screen's size. The GifFileType
 * owns the frame and its palettes, so it is closed only after their last use.
 */
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "npu-test-ir/internal/image_decoders.h"

namespace npu_test_ir::image_decoders {

namespace {

struct GifSource {
  std::span<const uint8_t> bytes;
  size_t position = 0;
};

// A short or zero count tells giflib that the input has ended. The position never passes the size,
// so the subtraction cannot wrap.
int gif_read(GifFileType* file, GifByteType* data, int size) {
  auto& source = *static_cast<GifSource*>(file->UserData);
  const size_t count = std::min(source.bytes.size() - source.position, static_cast<size_t>(size));
  std::memcpy(data, source.bytes.data() + source.position, count);
  source.position += count;
  return static_cast<int>(count);
}

base::Report gif_error(int code) {
  const char* text = GifErrorString(code);
  return base::Report(std::string("Format error decoding Gif: ") + (text != nullptr ? text : "unknown error"));
}

// The first readable graphics control block decides. Without one the result is -1, which no
// palette index equals, so nothing counts as transparent.
int transparent_index(const SavedImage& frame) {
  GraphicsControlBlock control;
  for (int i = 0; i < frame.ExtensionBlockCount; ++i) {
    if (frame.ExtensionBlocks[i].Function == GRAPHICS_EXT_FUNC_CODE &&
        DGifExtensionToGCB(frame.ExtensionBlocks[i].ByteCount, frame.ExtensionBlocks[i].Bytes, &control) == GIF_OK) {
      return control.TransparentColor;
    }
  }
  return NO_TRANSPARENT_COLOR;
}

}  // namespace

// The first frame at its place on the logical screen; pixels it does not cover and
// transparent ones are black.
base::Result<RgbImage, base::Report> decode_gif(std::span<const uint8_t> bytes) {
  GifSource source{bytes};
  int code = 0;
  GifFileType* file = DGifOpen(&source, gif_read, &code);
  if (file == nullptr) return base::unexpected(gif_error(code));
  if (!fits_image_limit(static_cast<uint64_t>(file->SWidth), static_cast<uint64_t>(file->SHeight))) {
    DGifCloseFile(file, &code);
    return base::unexpected(base::Report("Format error decoding Gif: image too large"));
  }
  if (DGifSlurp(file) != GIF_OK || file->ImageCount < 1) {
    // The error code lives in the file, so it is read before the close frees it; a file that
    // parsed without error but holds no frame gets the missing-image code.
    const int error = file->Error != 0 ? file->Error : D_GIF_ERR_NO_IMAG_DSCR;
    DGifCloseFile(file, &code);
    return base::unexpected(gif_error(error));
  }
  const SavedImage& frame = file->SavedImages[0];
  // A frame's own palette takes precedence over the global one; with neither, the loop skips the
  // pixels and the image stays black.
  const ColorMapObject* colors = frame.ImageDesc.ColorMap != nullptr ? frame.ImageDesc.ColorMap : file->SColorMap;
  RgbImage image{static_cast<uint32_t>(file->SWidth), static_cast<uint32_t>(file->SHeight), {}};
  image.pixels.assign(static_cast<size_t>(image.width) * image.height * 3, 0);
  const int transparent = transparent_index(frame);
  const GifImageDesc& place = frame.ImageDesc;
  for (int y = 0; y < place.Height; ++y) {
    for (int x = 0; x < place.Width; ++x) {
      const int index = frame.RasterBits[static_cast<size_t>(y) * static_cast<size_t>(place.Width) + x];
      const int sx = place.Left + x;
      const int sy = place.Top + y;
      // The frame may reach past the screen: with Left 8 on a screen 10 wide, its columns 0 and 1
      // are drawn and the rest are clipped.
      if (index == transparent || colors == nullptr || index >= colors->ColorCount || sx >= file->SWidth ||
          sy >= file->SHeight) {
        continue;
      }
      uint8_t* pixel = &image.pixels[(static_cast<size_t>(sy) * image.width + static_cast<size_t>(sx)) * 3];
      pixel[0] = colors->Colors[index].Red;
      pixel[1] = colors->Colors[index].Green;
      pixel[2] = colors->Colors[index].Blue;
    }
  }
  DGifCloseFile(file, &code);
  return image;
}

}  // namespace npu_test_ir::image_decoders
