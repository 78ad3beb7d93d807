#include <csetjmp>
#include <cstdio>
#include <string>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "npu-test-ir/internal/image_decoders.h"

namespace npu_test_ir::image_decoders {

namespace {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf escape;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_escape(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  errors->manager.format_message(info, errors->message);
  std::longjmp(errors->escape, 1);
}

// The decoding between setjmp and the last libjpeg call keeps no object with a destructor
// in this frame, so the jump out of a failing call skips nothing; the image lives in the caller.
bool decode_rows(jpeg_decompress_struct& info, JpegErrors& errors, std::span<const uint8_t> bytes, RgbImage& image) {
  if (setjmp(errors.escape) != 0) return false;
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  if (!fits_image_limit(info.image_width, info.image_height)) {
    std::snprintf(errors.message, sizeof errors.message, "image too large");
    return false;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  image.width = info.output_width;
  image.height = info.output_height;
  image.pixels.resize(static_cast<size_t>(image.width) * image.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.pixels.data() + static_cast<size_t>(info.output_scanline) * image.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return true;
}

}  // namespace

base::Result<RgbImage, base::Report> decode_jpeg(std::span<const uint8_t> bytes) {
  RgbImage image;
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_escape;
  errors.manager.output_message = [](j_common_ptr) {};
  jpeg_create_decompress(&info);
  const bool ok = decode_rows(info, errors, bytes, image);
  jpeg_destroy_decompress(&info);
  if (!ok) return base::unexpected(base::Report(std::string("Format error decoding Jpeg: ") + errors.message));
  return image;
}

}  // namespace npu_test_ir::image_decoders
