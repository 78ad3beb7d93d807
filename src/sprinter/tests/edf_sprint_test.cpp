// Sprints from EDF graphs: models of the fixture writer (tools/ir_fixtures) built, compiled
// into a sequential sprint and run, against the element-wise sums numpy computes in f32; and
// the refusals of the mapping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "npu-ir/loader/velmora_ir.h"
#include "npu-ir/testing/fixture_writer.h"
#include "sprinter/edf/from_edf_graph.h"
#include "sprinter/sprint/executor.h"
#include "sprinter/sprint/sequential_sprint.h"
#include "sprinter/sprint/sprinter_run.h"
#include "sprinter/tests/host_support.h"

namespace sprinter {
namespace {

using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

// The EDF graph of a model the fixture writer makes.
npu_ir::EdfGraph written_model(const std::string& kind) {
  npu_ir::VelmoraIr ir = npu_ir::VelmoraIr::load(npu_ir::testing::written_model(VL_SOURCE_ROOT, kind)).value();
  return std::move(std::get<npu_ir::ir_level::Edf>(ir).graph);
}

Buffer f32_buffer(const std::vector<float>& values) {
  std::vector<std::byte> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return *Buffer::from_vec(BufferElementType::F32, std::move(bytes));
}

std::vector<float> floats_of(const Buffer& buffer) {
  const std::vector<uint8_t> bytes = test::bytes_of(buffer);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

std::vector<float> run_model(npu_ir::EdfGraph graph, const std::vector<float>& input) {
  SprintBuilder builder = from_edf_graph(std::move(graph), std::nullopt, std::nullopt, Device(CpuDevice{}), 2).value();
  const std::shared_ptr<Executor> executor = sequential_sprint(std::move(builder)).value();
  const SprintOutcome outcome = test::run(Sprinter::run(*executor, {f32_buffer(input)}));
  EXPECT_TRUE(outcome) << fmt::format("{}", outcome.error());
  return outcome ? floats_of(outcome->at(0)) : std::vector<float>{};
}

// The writer's weights: numpy's arange(6) * 0.5 - 1 and arange(6) * 0.25 + 2 as f32.
float first_weight(int i) { return static_cast<float>(i * 0.5 - 1.0); }
float second_weight(int i) { return static_cast<float>(i * 0.25 + 2.0); }

const std::vector<float> kInput{0.1f, -2.5f, 3.25f, 1e-3f, 7.0f, -0.0f};

TEST(EdfSprint, AHostAddModelRunsAndEqualsTheSum) {
  std::vector<float> expected;
  for (int i = 0; i < 6; ++i) expected.push_back(kInput[i] + first_weight(i));
  EXPECT_EQ(run_model(written_model("host-add"), kInput), expected);
}

TEST(EdfSprint, AChainOfHostNodesRunsInOneRegister) {
  std::vector<float> expected;
  for (int i = 0; i < 6; ++i) expected.push_back((kInput[i] + first_weight(i)) + second_weight(i));
  npu_ir::EdfGraph graph = written_model("host-chain");
  SprintBuilder builder = from_edf_graph(graph, std::nullopt, std::nullopt, Device(CpuDevice{}), 1).value();
  EXPECT_EQ(builder.supertasks().at(2).name, "cpu0");
  EXPECT_EQ(builder.supertasks().at(3).name, "cpu1");
  EXPECT_EQ(builder.tensors().at(2).name, "middle@C") << "the tensor between the nodes is a named host pool";
  EXPECT_EQ(SequentialSprint::build(std::move(builder)).value()->num_registers(), 1u);
  EXPECT_EQ(run_model(std::move(graph), kInput), expected);
}

// A graph of one host node reading tensor 0 into tensor 1 (both graph tensors of `records`),
// with the given graph inputs and outputs.
npu_ir::EdfGraph host_node_graph(std::vector<std::pair<uint64_t, TensorLike>> records, std::vector<TensorIndex> inputs,
                                 std::vector<TensorIndex> outputs, std::vector<TensorIndex> node_inputs,
                                 std::vector<TensorIndex> node_outputs) {
  npu_ir::EdfGraph graph;
  for (auto& [index, record] : records) graph.placeholders.insert(TensorIndex{index}, std::move(record));
  npu_ir::LirGraph lir;
  lir.inputs = std::move(node_inputs);
  lir.outputs = std::move(node_outputs);
  graph.nodes.push_back(npu_ir::edf_node::Cpu{std::move(lir)});
  graph.inputs = std::move(inputs);
  graph.outputs = std::move(outputs);
  return graph;
}

TEST(EdfSprint, TheMappingRefusesWhatItCannotBuild) {
  const auto f32 = [](uint64_t n) {
    return TensorLike(npu_ir_common::UnlabeledShape{{n}}, npu_ir_common::ElementKind::Float32);
  };
  const auto with_bytes = [&](size_t bytes) {
    TensorLike tensor = f32(bytes / 4);
    tensor.buffer = npu_ir_common::IrBuffer::from_vec(std::vector<uint8_t>(bytes, 0));
    return tensor;
  };
  TensorLike int4 = f32(4);
  int4.element_type = npu_ir_common::ElementKind::RawInt4;
  const TensorIndex t0{0}, t1{1}, t2{2};
  struct Case {
    const char* name;
    npu_ir::EdfGraph graph;
    std::string expected;
  };
  npu_ir::EdfGraph copy_node = host_node_graph({{0, f32(4)}, {1, f32(4)}}, {t0}, {t1}, {t0}, {t1});
  copy_node.nodes.push_back(npu_ir::edf_node::Copy{});
  npu_ir::EdfGraph npu_node = host_node_graph({{0, f32(4)}, {1, f32(4)}}, {t0}, {t1}, {t0}, {t1});
  npu_node.nodes.push_back(npu_ir::edf_node::Npu{});
  Case cases[] = {
      {"constant of 10 bytes",
       host_node_graph({{0, f32(4)}, {1, f32(4)}, {2, with_bytes(10)}}, {t0}, {t1}, {t0, t2}, {t1}),
       "`npu_ir::Buffer` size is not a multiple of 4"},
      {"4-bit input", host_node_graph({{0, int4}, {1, f32(4)}}, {t0}, {t1}, {t0}, {t1}), "Unsupported tensor type"},
      {"no inputs", host_node_graph({{0, with_bytes(16)}, {1, f32(4)}}, {}, {t1}, {t0}, {t1}),
       "Sprint inputs cannot be empty if explicitly given"},
      {"copy node", std::move(copy_node), "Unsupported IR: Copy node"},
      {"NPU node", std::move(npu_node), "Unsupported IR: not yet implemented: NPU supertask"},
      {"output nothing reads", host_node_graph({{0, f32(4)}, {1, f32(4)}, {2, f32(4)}}, {t0}, {t1}, {t0}, {t2}),
       "Unsupported IR: output TensorIndex(2) of host node 0 is neither a graph output nor read by a node"},
      {"missing tensor", host_node_graph({{0, f32(4)}, {1, f32(4)}}, {t0}, {t1}, {t0, TensorIndex{9}}, {t1}),
       "no tensor exists for 9"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Result<SprintBuilder, EdfBuildError> built =
        from_edf_graph(std::move(c.graph), std::nullopt, std::nullopt, Device(CpuDevice{}), 1);
    EXPECT_EQ(built ? std::string("<ok>") : fmt::format("{}", built.error()), c.expected);
  }
  // A graph tensor with data that a host node reads is a constant over that data, not an
  // empty pool.
  const SprintBuilder builder =
      from_edf_graph(host_node_graph({{0, f32(4)}, {1, f32(4)}, {2, with_bytes(16)}}, {t0}, {t1}, {t0, t2}, {t1}),
                     std::nullopt, std::nullopt, Device(CpuDevice{}), 1)
          .value();
  const auto* constant = std::get_if<tensor_init::Set>(&builder.tensors().at(2).init);
  ASSERT_NE(constant, nullptr);
  EXPECT_EQ(constant->buffer.size_in_bytes(), 16u);
}

}  // namespace
}  // namespace sprinter
