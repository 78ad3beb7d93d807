/*
 * Checks image decoding and resizing against Pillow and against hand-made bytes. The suite first
 * runs a Python script that writes sample images and their expected RGB bytes into a temporary
 * folder, and the fixture's tests read them back by name. Lossless formats must match exactly and
 * resized ones within one level. Further tests write OpenEXR files themselves, patch headers to
 * claim huge sizes, feed truncated data, and resize a single-colour image that needs no reference.
 */
#include <ImfRgbaFile.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/build_paths.h"
#include "base/testing/temp_dir.h"
#include "npu-ir-common/shape/labeled_shape.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-test-ir/image_input.h"
#include "npu-test-ir/rgb_image.h"

namespace npu_test_ir {
namespace {

using npu_ir_common::IrBuffer;

std::vector<uint8_t> read_file(const std::filesystem::path& path) {
  // A file that cannot be opened yields an empty vector, so a missing reference shows up as a
  // mismatch rather than as an open error.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The images and Pillow's readings of them, written once for the suite.
class ImageInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new base::testing::TempDir("velmora-images");
    const std::filesystem::path root = base::testing::source_root();
    // The project's own virtual environment is preferred, since Pillow must be importable; without
    // it, python3 is taken from the path.
    const std::filesystem::path venv = root / ".venv/bin/python";
    const std::string command = (std::filesystem::exists(venv) ? venv.string() : std::string("python3")) + " " +
                                (root / "src/npu-test-ir/tests/write_reference_images.py").string() + " " +
                                folder_->path().string();
    // A script that exits with an error fails the setup and prints the command, which can then be
    // run by hand.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() { delete folder_; }
  static std::vector<uint8_t> file(const std::string& name) { return read_file(folder_->path() / name); }

  static base::testing::TempDir* folder_;
};

base::testing::TempDir* ImageInput::folder_ = nullptr;

constexpr std::array<uint8_t, 2> kSof0 = {0xFF, 0xC0};

int largest_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int largest = 0;
  // The first vector sets the length, so `b` must be at least as long; extra bytes in `b` are not
  // compared. Two empty vectors give 0.
  for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
  return largest;
}

TEST_F(ImageInput, LosslessFormatsDecodeLikePillow) {
  // JPEG is left out because it is lossy and decoders may round differently, so an exact
  // comparison would not hold.
  for (const char* name : {"png", "tiff", "gif", "qoi"}) {
    SCOPED_TRACE(name);
    auto image = decode_image(file(std::string("image.") + name));
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(image->pixels, file(std::string(name) + ".rgb"));
  }
}

TEST_F(ImageInput, ResizedLikePillowsLanczosWithinOne) {
  const npu_ir_common::Shape shape = npu_ir_common::LabeledShape{
      {npu_ir_common::LabelSizeMap{{npu_ir_common::AxisLabel::Height, 224}, {npu_ir_common::AxisLabel::Width, 224}}}};
  for (const char* name : {"png", "jpeg"}) {
    SCOPED_TRACE(name);
    // Only height and width are labelled; the three colour bytes per pixel come on top, which
    // makes 224 * 224 * 3 = 150528 bytes.
    auto buffer = image_input(IrBuffer::from_vec(file(std::string("image.") + name)), shape);
    ASSERT_TRUE(buffer) << buffer.error().message();
    const std::vector<uint8_t> ours(buffer->as_slice().begin(), buffer->as_slice().end());
    const std::vector<uint8_t> pillow = file(std::string(name) + ".224.rgb");
    ASSERT_EQ(ours.size(), 224u * 224 * 3);
    // One level of slack allows for rounding differences between the two filters, which each work
    // in two passes.
    EXPECT_LE(largest_difference(ours, pillow), 1);
  }
}

TEST_F(ImageInput, OpenExrSamplesClampToEightBits) {
  const std::filesystem::path path = folder_->path() / "image.exr";
  {
    // Scaled by 255, 0.5 gives 127.5 and rounds to 128, and 0.25 gives 63.75 and rounds to 64,
    // while 2.0 and -1.0 are clamped to 255 and 0.
    Imf::Rgba pixels[2] = {Imf::Rgba(0.5f, 1.0f, 0.0f), Imf::Rgba(2.0f, -1.0f, 0.25f)};
    // The inner block ends the writer's life, so the file is complete before it is read below.
    Imf::RgbaOutputFile out(path.c_str(), 2, 1, Imf::WRITE_RGB);
    out.setFrameBuffer(pixels, 1, 2);
    out.writePixels(1);
  }
  auto image = decode_image(read_file(path));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->pixels, (std::vector<uint8_t>{128, 255, 0, 255, 0, 64}));
}

// Headers that claim more pixels than the decoders take (8193 x 8192, one row past the limit)
// are refused before the pixels are allocated, whatever data follows.
TEST_F(ImageInput, HeadersClaimingHugeImagesAreRefused) {
  // 8193 * 8192 is 67,117,056 pixels, 8192 more than the limit of 2^26.
  constexpr uint16_t kWidth = 8193;
  constexpr uint16_t kHeight = 8192;
  const auto big_endian = [](std::vector<uint8_t>& bytes, size_t at, uint32_t value, size_t size) {
    // The most significant byte goes first: 8193 in 4 bytes is 00 00 20 01. The bytes must already
    // exist, since they are overwritten and not inserted.
    for (size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
  };
  // GIF stores sizes low byte first, so the width is 0x01, 0x20. The height's low byte is written
  // as a plain 0, which holds only while kHeight is a multiple of 256.
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', kWidth & 0xFF, kWidth >> 8, 0, kHeight >> 8, 0, 0, 0};
  gif.insert(gif.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B});
  // The eight zeros after the signature are placeholders for the width and height set next.
  std::vector<uint8_t> qoi = {'q', 'o', 'i', 'f', 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0xFE, 1, 2, 3};
  big_endian(qoi, 4, kWidth, 4);
  big_endian(qoi, 8, kHeight, 4);
  qoi.insert(qoi.end(), {0, 0, 0, 0, 0, 0, 0, 1});
  // The baseline frame header of Pillow's JPEG: height, then width.
  std::vector<uint8_t> jpeg = file("image.jpeg");
  // If the marker is absent, the search gives the vector's size, and the assertion below stops the
  // test before anything is written out of bounds.
  const size_t frame = static_cast<size_t>(std::search(jpeg.begin(), jpeg.end(), kSof0.begin(), kSof0.end()) -
                                           jpeg.begin());
  ASSERT_LT(frame, jpeg.size());
  // The marker and the segment length take two bytes each and the sample precision one, which puts
  // the height 5 bytes in and the width at 7.
  big_endian(jpeg, frame + 5, kHeight, 2);
  big_endian(jpeg, frame + 7, kWidth, 2);
  // Pillow's TIFF is little-endian: the width and length entries of its first directory.
  std::vector<uint8_t> tiff = file("image.tiff");
  const auto little = [&](size_t at, size_t size) {
    uint32_t value = 0;
    // Runs from the last byte down, so the byte at `at` ends up lowest.
    for (size_t i = size; i-- > 0;) value = value << 8 | tiff[at + i];
    return value;
  };
  // Bytes 4 to 7 of a TIFF hold the offset of the first directory, which starts with a 2-byte
  // entry count followed by entries of 12 bytes.
  const uint32_t directory = little(4, 4);
  for (uint32_t entry = directory + 2; entry < directory + 2 + 12 * little(directory, 2); entry += 12) {
    const uint32_t tag = little(entry, 2);
    const uint32_t value = tag == 256 ? kWidth : tag == 257 ? kHeight : 0;
    // Other tags have value 0 and are left alone. Type 3 is a 16-bit field and gets two bytes;
    // otherwise four are written, at offset 8 of the entry.
    for (size_t i = 0; value != 0 && i < (little(entry + 2, 2) == 3 ? 2U : 4U); ++i) {
      tiff[entry + 8 + i] = static_cast<uint8_t>(value >> (8 * i));
    }
  }
  const std::filesystem::path exr = folder_->path() / "huge.exr";
  {
    // The window's corners are inclusive, hence the minus one.
    const Imath::Box2i window({0, 0}, {kWidth - 1, kHeight - 1});
    // No pixels are written, so the file claims the full size in its header without holding the
    // data.
    Imf::RgbaOutputFile out(exr.c_str(), Imf::Header(window, window), Imf::WRITE_RGB);
  }
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {gif, "Gif"}, {qoi, "Qoi"}, {jpeg, "Jpeg"}, {tiff, "Tiff"}, {read_file(exr), "OpenExr"},
  };
  for (const auto& [bytes, format] : cases) {
    auto image = decode_image(bytes);
    ASSERT_FALSE(image) << format;
    // The whole message is compared, so a decoder that fails later for lack of data does not pass.
    EXPECT_EQ(image.error().message(), std::string("Format error decoding ") + format + ": image too large");
  }
}

TEST(ImageDecode, BrokenImagesAreErrors) {
  const struct {
    std::vector<uint8_t> bytes;
    std::string start;
  } cases[] = {
      {{1, 2, 3}, "The image format could not be determined"},
      {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0}, "Format error decoding Png"},
      {{0xff, 0xd8, 0xff, 0}, "Format error decoding Jpeg"},
      {{'G', 'I', 'F', '8', '9', 'a', 0}, "Format error decoding Gif"},
      {{'q', 'o', 'i', 'f', 0, 0, 0, 1, 0, 0, 0, 1, 3, 0}, "Format error decoding Qoi"},
  };
  // Apart from the first case, the signatures are valid and the data stops early, so the right
  // decoder is picked and then fails. Only the start is compared, as the rest is the decoder's own
  // wording.
  for (const auto& c : cases) {
    auto image = decode_image(c.bytes);
    ASSERT_FALSE(image) << c.start;
    EXPECT_TRUE(image.error().message().starts_with(c.start)) << image.error().message();
  }
}

TEST(LanczosResize, KeepsAFlatColourAndGivesExactSizes) {
  RgbImage flat{7, 5, {}};
  for (int i = 0; i < 7 * 5; ++i) flat.pixels.insert(flat.pixels.end(), {10, 200, 99});
  // The sizes cover shrinking both ways, growing both ways, and an unchanged width with a single
  // row. The Lanczos filter has negative lobes, so a flat colour survives only if the weights at
  // every position, edges included, add up to one.
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{3, 2}, {16, 9}, {7, 1}}) {
    const RgbImage resized = resize_lanczos3(flat, w, h);
    ASSERT_EQ(resized.pixels.size(), size_t{w} * h * 3);
    for (size_t i = 0; i < resized.pixels.size(); i += 3) {
      ASSERT_EQ(resized.pixels[i], 10);
      ASSERT_EQ(resized.pixels[i + 1], 200);
      ASSERT_EQ(resized.pixels[i + 2], 99);
    }
  }
}

}  // namespace
}  // namespace npu_test_ir
