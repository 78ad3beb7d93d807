#include <ImfRgbaFile.h>
#include <gtest/gtest.h>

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
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The images and Pillow's readings of them, written once for the suite.
class ImageInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new base::testing::TempDir("velmora-images");
    const std::filesystem::path root = base::testing::source_root();
    const std::filesystem::path venv = root / ".venv/bin/python";
    const std::string command = (std::filesystem::exists(venv) ? venv.string() : std::string("python3")) + " " +
                                (root / "src/npu-test-ir/tests/write_reference_images.py").string() + " " +
                                folder_->path().string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() { delete folder_; }
  static std::vector<uint8_t> file(const std::string& name) { return read_file(folder_->path() / name); }

  static base::testing::TempDir* folder_;
};

base::testing::TempDir* ImageInput::folder_ = nullptr;

int largest_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int largest = 0;
  for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
  return largest;
}

TEST_F(ImageInput, LosslessFormatsDecodeLikePillow) {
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
    auto buffer = image_input(IrBuffer::from_vec(file(std::string("image.") + name)), shape);
    ASSERT_TRUE(buffer) << buffer.error().message();
    const std::vector<uint8_t> ours(buffer->as_slice().begin(), buffer->as_slice().end());
    const std::vector<uint8_t> pillow = file(std::string(name) + ".224.rgb");
    ASSERT_EQ(ours.size(), 224u * 224 * 3);
    EXPECT_LE(largest_difference(ours, pillow), 1);
  }
}

TEST_F(ImageInput, OpenExrSamplesClampToEightBits) {
  const std::filesystem::path path = folder_->path() / "image.exr";
  {
    Imf::Rgba pixels[2] = {Imf::Rgba(0.5f, 1.0f, 0.0f), Imf::Rgba(2.0f, -1.0f, 0.25f)};
    Imf::RgbaOutputFile out(path.c_str(), 2, 1, Imf::WRITE_RGB);
    out.setFrameBuffer(pixels, 1, 2);
    out.writePixels(1);
  }
  auto image = decode_image(read_file(path));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->pixels, (std::vector<uint8_t>{128, 255, 0, 255, 0, 64}));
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
  for (const auto& c : cases) {
    auto image = decode_image(c.bytes);
    ASSERT_FALSE(image) << c.start;
    EXPECT_TRUE(image.error().message().starts_with(c.start)) << image.error().message();
  }
}

TEST(LanczosResize, KeepsAFlatColourAndGivesExactSizes) {
  RgbImage flat{7, 5, {}};
  for (int i = 0; i < 7 * 5; ++i) flat.pixels.insert(flat.pixels.end(), {10, 200, 99});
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
