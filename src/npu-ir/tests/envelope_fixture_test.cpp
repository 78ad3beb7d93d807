// Decodes files of the fixture writer (tools/ir_fixtures): tests/python/test_ir_envelope.py
// writes them and runs this case with VL_IR_FIXTURE_DIR set.
//   host-add.ir, npu-add.ir   small models that decode, and every truncation of them fails
//   deep.ir                   a buffer table nested 100000 maps deep
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "npu-ir/loader/envelope.h"

namespace npu_ir {
namespace {

using npu_ir_common::IrBuffer;

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string error_of(std::span<const uint8_t> bytes) {
  auto envelope = decode_envelope(IrBuffer::from_slice(bytes));
  return envelope.has_value() ? std::string("loaded") : envelope.error().message();
}

TEST(EnvelopeFixture, WrittenFilesDecodeAndTheirTruncationsFail) {
  const char* dir_text = std::getenv("VL_IR_FIXTURE_DIR");
  if (dir_text == nullptr) GTEST_SKIP() << "decodes the files of the Python envelope tests";
  const std::filesystem::path dir(dir_text);
  for (const char* name : {"host-add.ir", "npu-add.ir"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = read_bytes(dir / name);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(error_of(bytes), "loaded");
    for (std::size_t end = 0; end < bytes.size(); ++end)
      ASSERT_EQ(error_of(std::span(bytes).first(end)), "io error: unexpected end of file") << end;
  }
  EXPECT_EQ(error_of(read_bytes(dir / "deep.ir")), "buffer maps nest deeper than 64");
}

}  // namespace
}  // namespace npu_ir
