// Loads files of the fixture writer (tools/ir_fixtures): tests/python/test_ir_envelope.py
// writes them and runs this case with VL_IR_FIXTURE_DIR set.
//   host-add.ir, npu-add.ir   small EDF models that load, and every truncation of them fails
//   dfg-repeat.ir             a dataflow graph whose split operator holds two weighted graphs
//   deep.ir                   a buffer table nested 100000 maps deep
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "npu-ir/loader/velmora_ir.h"

namespace npu_ir {
namespace {

using npu_ir_common::IrBuffer;

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string error_of(std::span<const uint8_t> bytes) {
  auto ir = VelmoraIr::load(bytes);
  return ir.has_value() ? std::string("loaded") : ir.error().message();
}

// The number of bytes of each tensor with a buffer in a graph's tensor map.
std::vector<std::size_t> buffer_sizes(const npu_ir_common::TensorLikeMap& tensors) {
  std::vector<std::size_t> sizes;
  for (const auto& [index, tensor] : tensors) {
    if (!tensor.buffer.as_slice().empty()) sizes.push_back(tensor.buffer.as_slice().size());
  }
  return sizes;
}

TEST(EnvelopeFixture, WrittenFilesLoadAndTheirTruncationsFail) {
  const char* dir_text = std::getenv("VL_IR_FIXTURE_DIR");
  if (dir_text == nullptr) GTEST_SKIP() << "loads the files of the Python envelope tests";
  const std::filesystem::path dir(dir_text);
  for (const char* name : {"host-add.ir", "npu-add.ir", "dfg-repeat.ir"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = read_bytes(dir / name);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(error_of(bytes), "loaded");
    for (std::size_t end = 0; end < bytes.size(); ++end)
      ASSERT_EQ(error_of(std::span(bytes).first(end)), "io error: unexpected end of file") << end;
  }
  EXPECT_EQ(error_of(read_bytes(dir / "deep.ir")), "buffer maps nest deeper than 64");

  // The host node's weight of 2 x 3 floats comes from the table.
  const VelmoraIr host = VelmoraIr::load(read_bytes(dir / "host-add.ir")).value();
  const auto& node = std::get<edf_node::Cpu>(std::get<ir_level::Edf>(host).graph.nodes.at(0));
  EXPECT_EQ(buffer_sizes(node.graph.tensors), std::vector<std::size_t>{24});
  // Each graph of the split operator gets its own weight.
  const VelmoraIr repeat = VelmoraIr::load(read_bytes(dir / "dfg-repeat.ir")).value();
  const Graph& graph = std::get<ir_level::Dfg>(repeat).graph;
  std::vector<std::size_t> weights;
  for (const Graph* inner : graph.operators.first_operator()->option.inner_graphs()) {
    for (const std::size_t size : buffer_sizes(inner->tensors)) weights.push_back(size);
  }
  EXPECT_EQ(weights, (std::vector<std::size_t>{24, 12}));
}

}  // namespace
}  // namespace npu_ir
