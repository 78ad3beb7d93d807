/*
 * Tests the descriptions of a model's tensors, the path chosen for a dot graph and the parsing of
 * compiler options. The metadata tests build descriptors with a small helper and look them up by
 * index; the path test steers the code through an environment variable, which it clears again at
 * its end.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/panic_message.h"
#include "rt-common/compiler_options.h"
#include "rt-common/envs.h"
#include "rt-common/model_io_metadata.h"

namespace rt_common {
namespace {

using npu_ir_common::ElementKind;

// The default element type takes four bytes, which the size checks below count on.
TensorDesc tensor(const char* name, std::vector<uint64_t> dims, ElementKind kind = ElementKind::Float32) {
  return TensorDesc{name, std::move(dims), npu_ir_common::ElementType(kind)};
}

TEST(ModelIoMetadata, LookupsFollowTheCallOrder) {
  ModelIoMetadata io = ModelIoMetadata::from_tensors({tensor("a", {2}), tensor("b", {3})}, {});
  // The map's order does not matter; a repeated index gives the same descriptor twice.
  io.inputs = {io.inputs[1], io.inputs[0], io.inputs[1]};
  const auto inputs = io.input_descs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(*inputs[0].get().name, "b");
  EXPECT_EQ(*inputs[1].get().name, "a");
  // The lookups return references into the metadata, so the same index gives the same address and
  // not an equal copy.
  EXPECT_EQ(&inputs[0].get(), &inputs[2].get());
  EXPECT_TRUE(io.output_descs().empty());
  // Reordering the call leaves the names alone: "b" still maps to index 1, its place in the list
  // given to from_tensors.
  EXPECT_EQ(io.input_names.at("b").first, 1u);

  const ModelIoMetadata copy = io;
  // A copy refers to its own descriptors, so its lookups do not point into the metadata it was
  // made from.
  EXPECT_NE(&copy.input_descs()[0].get(), &inputs[0].get());

  // An index without a descriptor is a panic and not a skipped entry.
  io.outputs = {99};
  EXPECT_EQ(base::testing::panic_message([&] { io.output_descs(); }), "no entry found for key");
}

TEST(ModelIoMetadata, ByteSizes) {
  EXPECT_EQ(tensor("x", {2, 3}).byte_size(), 24u);
  // No dimensions means a single element, so the size is 4 and not 0.
  EXPECT_EQ(tensor("x", {}).byte_size(), 4u);
  // Three 4-bit elements are 12 bits, rounded up to 2 bytes.
  EXPECT_EQ(tensor("x", {3}, ElementKind::RawInt4).byte_size(), 2u);
  EXPECT_EQ(tensor("x", {0, 5}).byte_size(), 0u);
  // The element count 2^63 still fits in 64 bits; the four bytes per element push the size over.
  EXPECT_EQ(tensor("x", {uint64_t{1} << 62, 2}).byte_size(), std::nullopt);
  // Here 2^62 times 4 is exactly 2^64, the first value that no longer fits.
  EXPECT_EQ(tensor("x", {uint64_t{1} << 62}).byte_size(), std::nullopt);
}

TEST(Envs, DotGraphPath) {
  ::unsetenv("ENABLE_DOT_GRAPH");
  // The outer layer tells whether the call succeeded, the inner one whether there is a path at
  // all.
  EXPECT_EQ(*dot_graph_path("graphs/model"), std::nullopt);
  ::setenv("ENABLE_DOT_GRAPH", "", 1);
  EXPECT_EQ(*dot_graph_path("graphs/model"), "graphs/model.dot");
  // The extension is appended even when the name already ends in it.
  EXPECT_EQ(*dot_graph_path("a.dot"), "a.dot.dot");
  const std::string drawn = **dot_graph_path(std::nullopt);
  const std::filesystem::path path(drawn);
  EXPECT_EQ(path.parent_path(), std::filesystem::current_path());
  // Seven characters of drawn name and the four of ".dot".
  EXPECT_EQ(path.filename().string().size(), 11u);
  EXPECT_EQ(path.extension(), ".dot");
  // Each call without a name draws a new one, so two graphs do not land on the same path.
  EXPECT_NE(**dot_graph_path(std::nullopt), drawn);
  ::unsetenv("ENABLE_DOT_GRAPH");
}

TEST(CompilerOptions, ParsesOneDocument) {
  const auto empty = parse_compiler_config("{}\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsMap());
  EXPECT_EQ(empty->size(), 0u);
  const auto ordered = parse_compiler_config("b: 1\na: [x, y]\n");
  ASSERT_TRUE(ordered);
  // Keys keep the order of the document; sorted ones would start with "a".
  EXPECT_EQ(ordered->begin()->first.as<std::string>(), "b");
  // The unclosed bracket makes the parser fail, which must come back as an error value and not as
  // an exception.
  const auto broken = parse_compiler_config("a: [1, 2\n");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(fmt::format("{}", broken.error())
                  .starts_with("runtime error: Compilation error: Failed to parse a compiler option, "));
}

}  // namespace
}  // namespace rt_common
