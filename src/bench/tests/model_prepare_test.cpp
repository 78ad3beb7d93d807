#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/model_prepare.h"
#include "compiler/compile_config.h"
#include "npu-executor-common/tests/debug_messages.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/unlabeled_shape.h"
#include "npu-ir/graph/edf_graph.h"
#include "npu-test-ir/md5_digest.h"
#include "sprinter/buffer/buffer.h"

namespace bench {
namespace {

using npu_ir_common::ElementKind;

TEST(LatencyCompile, TheRequestIsFixed) {
  const compiler::CompileConfig config = latency_compile_config();
  compiler::CompileConfig expected = compiler::default_compile_config();
  expected.options.target_npu = "morvanth";
  EXPECT_EQ(config.options, expected.options);
  EXPECT_EQ(config.options.target_ir, "edf");
  EXPECT_EQ(config.options.integer_option_4, std::nullopt);
  EXPECT_FALSE(config.compiler_config.has_value());
  EXPECT_EQ(config.environment, (compiler::Environment{{"SKIP_ATEN_KERNELIZATION", "false"}}));
}

// A failed compile is reported with the compiler error's text and the chain of its causes.
TEST(LatencyCompile, AFailureKeepsTheCausesOfTheCompilerError) {
  const char* given_path = std::getenv("PATH");
  ::setenv("PATH", fmt::format("{}:{}", VL_COMPILER_BRIDGE_DIR, given_path ? given_path : "/usr/bin:/bin").c_str(), 1);
  const std::string model = ::testing::TempDir() + "/latency-compile.ir";
  std::ofstream(model) << "model";
  const struct {
    const char* setting;
    const char* value;
    std::vector<std::string> causes;
  } cases[] = {
      {"VELMORA_BRIDGE_STANDIN_GARBAGE", "1", {"failed to decode Protobuf message: buffer underflow"}},
      {"VELMORA_BRIDGE_STANDIN_EXIT", "3", {}},
  };
  for (const auto& c : cases) {
    ::setenv(c.setting, c.value, 1);
    const base::Result<npu_ir::EdfGraph, base::Report> graph = compile_model(model);
    ::unsetenv(c.setting);
    ASSERT_FALSE(graph) << c.setting;
    EXPECT_EQ(graph.error().message(), "Failed to decode the compiler response") << c.setting;
    EXPECT_EQ(graph.error().causes(), c.causes) << c.setting;
  }
}

TEST(ThroughputSettings, TheExtensionDecidesWhatTheCompilerIsGiven) {
  YAML::Node compiler_config;
  compiler_config["opt_level"] = 2;
  const struct {
    const char* path;
    std::optional<uint64_t> batch;
    bool takes_config;
    std::optional<int64_t> compiled_batch;
  } cases[] = {
      {"models/resnet.enf", 4, false, std::nullopt},  // compiled already (with a WARN)
      {"models/resnet.ENF", 4, true, 4},
      {"model.onnx", std::nullopt, true, std::nullopt},
      {"model", 4, false, std::nullopt},
      {"dir.v2/.enf", 4, false, std::nullopt},  // a name that starts with its only dot
      {"model.", 2, true, 2},                   // the empty extension
  };
  for (const auto& c : cases) {
    const rt_core::SessionSettings settings = runner_settings_for(c.path, YAML::Clone(compiler_config), c.batch);
    EXPECT_EQ(settings.compiler_config.has_value(), c.takes_config) << c.path;
    EXPECT_EQ(settings.compiler_options.has_value(), c.compiled_batch.has_value()) << c.path;
    if (settings.compiler_options) {
      EXPECT_EQ(settings.compiler_options->integer_option_4, c.compiled_batch) << c.path;
      EXPECT_EQ(settings.compiler_options->flag_option_5, false) << c.path;
      EXPECT_EQ(settings.compiler_options->target_ir, "edf") << c.path;
    }
    EXPECT_EQ(settings.batch_size, std::nullopt) << c.path;
  }
}

// A quantized kind with the default quantization, any other kind as it is.
npu_ir_common::ElementType type_of(ElementKind kind) {
  if (npu_ir_common::kind_info(kind).quantized) return {kind, npu_ir_common::QuantizationInfo{}};
  return kind;
}

npu_ir::EdfGraph graph_with_inputs(std::vector<ElementKind> kinds) {
  npu_ir::EdfGraph graph;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const npu_ir_common::TensorIndex index{i};
    graph.inputs.push_back(index);
    graph.placeholders.insert(index,
                              npu_ir_common::TensorLike(npu_ir_common::UnlabeledShape{{2, 3}}, type_of(kinds[i])));
  }
  return graph;
}

TEST(SprinterInputs, OneHostBufferPerInputOfItsElementType) {
  const auto buffers =
      prepare_sprinter_inputs(graph_with_inputs({ElementKind::Int8, ElementKind::RawInt8, ElementKind::Float32}));
  ASSERT_TRUE(buffers.has_value()) << buffers.error().message();
  ASSERT_EQ(buffers->size(), 3U);
  EXPECT_EQ((*buffers)[0].ty(), sprinter::BufferElementType::I8);
  EXPECT_EQ((*buffers)[1].ty(), sprinter::BufferElementType::I8);
  EXPECT_EQ((*buffers)[2].ty(), sprinter::BufferElementType::F32);
  EXPECT_EQ((*buffers)[2].len(), 6U);
  EXPECT_TRUE(prepare_sprinter_inputs(graph_with_inputs({}))->empty());
}

TEST(SprinterInputs, EachBufferIsReportedWithTheDigestOfItsBytes) {
  base::Result<std::vector<sprinter::Buffer>, base::Report> buffers = base::unexpected(base::Report("not run"));
  const std::vector<std::string> messages = npu_executor_common::testing::debug_messages(
      "npu_test_ir::generate_input_buffers",
      [&] { buffers = prepare_sprinter_inputs(graph_with_inputs({ElementKind::Float32, ElementKind::Uint8})); });
  ASSERT_TRUE(buffers.has_value()) << buffers.error().message();
  ASSERT_EQ(buffers->size(), 2U);
  std::vector<std::string> expected;
  for (size_t i = 0; i < buffers->size(); ++i) {
    const sprinter::HostView host = (*buffers)[i].try_read_host().value();
    const std::span<const std::byte> bytes = host.bytes();
    const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    expected.push_back("Generated buffer " + std::to_string(i) + ": md5 " + npu_test_ir::md5_hex(view));
  }
  EXPECT_EQ(messages, expected);
}

TEST(SprinterInputs, TypesWithoutAHostBufferAndInputsWithoutPlaceholderAreRefused) {
  for (const ElementKind kind : {ElementKind::Float8e4m3, ElementKind::Int4, ElementKind::DoubleInt4}) {
    const auto buffers = prepare_sprinter_inputs(graph_with_inputs({ElementKind::Float32, kind}));
    ASSERT_FALSE(buffers.has_value());
    EXPECT_EQ(buffers.error().message(), "unsupported ir type");
  }
  npu_ir::EdfGraph graph = graph_with_inputs({ElementKind::Float32});
  graph.inputs.push_back(npu_ir_common::TensorIndex{7});
  EXPECT_EQ(prepare_sprinter_inputs(graph).error().message(), "unsupported ir type");
}

}  // namespace
}  // namespace bench
