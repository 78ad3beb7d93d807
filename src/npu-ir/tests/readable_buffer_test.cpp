/*
 * Checks how a ReadableBuffer yields its bytes, from memory or from a path, and what it keeps
 * between loads: a successful read is shared by its copies, while a failed one leaves it able to
 * read the path later.
 */
#include "npu-ir/loader/readable_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/testing/temp_dir.h"
#include "file_bytes.h"

namespace npu_ir {
namespace {

using npu_ir_common::IrBuffer;
using testing::buffer_text;

// The temporary stream is closed at the end of the statement, so the text is on disk before a
// following load opens the file.
void write(const std::filesystem::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ReadableBuffer, ReadsTheFileOnceForEveryCopy) {
  const base::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "weights";
  write(path, "weights");
  const ReadableBuffer readable = ReadableBuffer::from_path(path);
  const ReadableBuffer copy = readable;  // NOLINT(performance-unnecessary-copy-initialization): shares the cell
  const IrBuffer first = readable.load().value();
  // With the file gone, the second load can succeed only from the bytes the first one kept; the
  // equal pointers below show it is the same memory and not a second copy.
  std::filesystem::remove(path);
  const IrBuffer second = copy.load().value();
  EXPECT_EQ(buffer_text(second), "weights");
  EXPECT_EQ(second.memory().ptr, first.memory().ptr);
}

TEST(ReadableBuffer, BytesWinAndAFailedReadIsTriedAgain) {
  const base::testing::TempDir dir;
  const std::filesystem::path missing = dir.path() / "missing";
  std::vector<uint8_t> bytes{1, 2};
  // The path does not exist, so getting two bytes back proves that given bytes are used without
  // reading the file.
  EXPECT_EQ(ReadableBuffer(missing, IrBuffer::from_vec(std::move(bytes))).load().value().as_slice().size(), 2U);
  EXPECT_EQ(ReadableBuffer(std::nullopt, std::nullopt).load().error().message(), "neither buffer nor path is set");

  const ReadableBuffer later = ReadableBuffer::from_path(missing);
  EXPECT_EQ(later.load().error().message(), "No such file or directory (os error 2)");
  write(missing, "");
  // The same object failed a moment ago, so the error was not kept. An empty file is a successful
  // load of size 0, distinct from a failure.
  EXPECT_EQ(later.load().value().as_slice().size(), 0U);
}

}  // namespace
}  // namespace npu_ir
