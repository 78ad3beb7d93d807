// A host-only model written by the fixture writer (tools/ir_fixtures) computed through the
// computation of a supertask's graph, against numpy's sum of the same input and weight.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "base/testing/build_paths.h"
#include "base/testing/temp_dir.h"
#include "npu-executor-common/executor/supertask_graph.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-ir/loader/velmora_ir.h"

namespace npu_executor_common {
namespace {

// Binary mode keeps the bytes untranslated. A file that cannot be opened gives an empty vector,
// not an error.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The project's Python, or the system's.
std::string python() {
  const std::string venv = base::testing::source_root() + "/.venv/bin/python";
  return std::ifstream(venv).good() ? venv : "python3";
}

// Returns void because ASSERT requires it. A non-zero exit status fails the test and prints the
// command.
void run_command(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST(HostModel, WrittenHostAddComputesThroughTheEntryAsNumpyDoes) {
  const base::testing::TempDir dir;
  const std::string model = (dir.path() / "host-add.ir").string();
  const std::string input = (dir.path() / "input").string();
  const std::string expected = (dir.path() / "expected").string();
  const std::string root = base::testing::source_root();
  run_command(python() + " " + root + "/tools/ir_fixtures host-add " + model);
  const std::string script = (dir.path() / "numpy_sum.py").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python is started on it.
  std::ofstream(script) << R"(import sys
sys.path.insert(0, sys.argv[1] + "/tools")
import numpy as np
from ir_fixtures.models import default_weight
x = np.random.default_rng(31).standard_normal((2, 3)).astype(np.float32)
x.tofile(sys.argv[2])
(x + default_weight()).tofile(sys.argv[3])
)";
  // The script receives the source root for its import, then the paths it writes the input and the
  // expected sum to.
  run_command(python() + " " + script + " " + root + " " + input + " " + expected);

  npu_ir::VelmoraIr ir = npu_ir::VelmoraIr::load(file_bytes(model)).value();
  const npu_ir::EdfGraph& edf = std::get<npu_ir::ir_level::Edf>(ir).graph;
  // Checked before nodes[0] is read. std::get on the next line throws if that node is not a Cpu
  // node.
  ASSERT_EQ(edf.nodes.size(), 1u);
  const npu_ir::LirGraph& graph = std::get<npu_ir::edf_node::Cpu>(edf.nodes[0]).graph;
  const auto outputs = edf::calculate_supertask_graph(graph, {npu_ir_common::IrBuffer::from_vec(file_bytes(input))});
  ASSERT_TRUE(outputs) << outputs.error().message();
  ASSERT_EQ(outputs->size(), 1u);
  // The output is compared byte for byte with numpy's 2 x 3 float32 sum, so even a difference in
  // the last bit fails.
  EXPECT_EQ(testing::values_of<uint8_t>(outputs->at(0).buffer), file_bytes(expected));
}

}  // namespace
}  // namespace npu_executor_common
