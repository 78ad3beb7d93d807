// An NPU node in the stored form of the IR document reads into the task records: the node the
// fixture writer (tools/ir_fixtures) writes for four floats plus a weight block, whose binary is
// the card's add kernel that the program tests build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "program_support.h"
#include "sprinter/program/task_data.h"

namespace sprinter {
namespace {

// Tensor 0 comes in through io block 0 and tensor 2 goes out through block 1, 16 bytes each at
// offset 0. The keys of io_block_map are strings because JSON object keys must be, and its values
// are bare arrays whose meaning is their position.
constexpr std::string_view kNpuNode = R"({
  "binaries": [{
    "binary": [86, 76, 69, 77, 85, 75, 82, 78, 2, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 128, 3, 0, 0, 0,
               0, 0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 128, 4, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0, 0, 0,
               0, 128],
    "dynamic_loading_block": null, "instruction_stack_size": 0,
    "backtraces": [{"input_tensors": [0], "output_tensors": [2], "backtrace_target": "Task",
                    "executed_context": null, "notes": "add_f32", "profile_uid": 0, "cycle_estimation": null,
                    "profile_level": "Info"}]}],
  "task_data": {
    "inputs": [{"tensor_index": 0, "block_index": 0, "offset": 0, "size_in_bytes": 16}],
    "outputs": [{"tensor_index": 2, "block_index": 1, "offset": 0, "size_in_bytes": 16}],
    "io_blocks": [{"size": 256, "kind": "NpuDram", "buffer": []}, {"size": 256, "kind": "NpuDram", "buffer": []}],
    "io_block_map": {"0": [0, 0, 16], "2": [1, 0, 16]},
    "weight_block": {"size": 256, "kind": "NpuDram",
                     "buffer": [0, 0, 128, 63, 0, 0, 0, 64, 0, 0, 64, 64, 0, 0, 128, 64]},
    "dram_stack_block": null, "dram_stack_block_map": {}, "sram_heap_block": null, "sram_stack_size": 0}})";

TEST(StoredNpuNode, ReadsTheFixtureWritersForm) {
  const auto document = base::json::parse(kNpuNode);
  ASSERT_TRUE(document);
  // Both this step and the parse are asserted, since the lines after them dereference the results.
  // A failed read prints the reader's own error.
  const base::Result<NpuNode, base::json::ReadError> node = base::json::read<NpuNode>(document->root());
  ASSERT_TRUE(node) << base::json::to_string(node.error());

  ASSERT_EQ(node->binaries.size(), 1U);
  const NpuBinary& binary = node->binaries[0];
  // The expected bytes are built from operations, not copied from the JSON. If the kernel encoding
  // changes, this comparison fails until the stored bytes above are written again.
  const IrBuffer expected = test::kernel(
      {{test::Op::AddF32, {test::block(1), test::block(0), test::entry(0), 4}}, {test::Op::Notify, {test::block(1)}}});
  EXPECT_TRUE(std::ranges::equal(binary.binary.as_slice(), expected.as_slice()));
  EXPECT_EQ(binary.dynamic_loading_block, std::nullopt);
  // Covers the forms a value can take: bare numbers become TensorIndex, "Task" selects a variant
  // alternative, "Info" an enumerator, and null an empty optional.
  const Backtrace backtrace{.input_tensors = {TensorIndex{0}},
                            .output_tensors = {TensorIndex{2}},
                            .backtrace_target = backtrace_target::Task{},
                            .executed_context = std::nullopt,
                            .notes = "add_f32",
                            .profile_uid = 0,
                            .cycle_estimation = std::nullopt,
                            .profile_level = ProfileLevel::Info};
  // Comparing whole vectors also checks that there is exactly one backtrace.
  EXPECT_EQ(binary.backtraces, std::vector<Backtrace>{backtrace});

  const TaskData& task = node->task_data;
  EXPECT_EQ(task.inputs, (std::vector<TensorPlacement>{{TensorIndex{0}, 0, 0, 16}}));
  EXPECT_EQ(task.outputs, (std::vector<TensorPlacement>{{TensorIndex{2}, 1, 0, 16}}));
  // Asserted because the next lines index block 1, which is out of range if fewer blocks were
  // read.
  ASSERT_EQ(task.io_blocks.size(), 2U);
  EXPECT_EQ(task.io_blocks[1].size, 256U);
  EXPECT_EQ(task.io_blocks[1].kind, MemoryKind::NpuDram);
  // The text keys "0" and "2" must arrive as tensor indices, and [1, 0, 16] as an entry with its
  // members in that order.
  EXPECT_EQ(task.io_block_map,
            (npu_ir::TensorKeyedMap<npu_ir::IoBlockEntry>{{TensorIndex{0}, {0, 0, 16}}, {TensorIndex{2}, {1, 0, 16}}}));
  ASSERT_TRUE(task.weight_block);
  EXPECT_EQ(task.weight_block->size, 256U);
  // The buffer keeps its stored length of 16 bytes; it isn't filled up to the block's size of 256.
  EXPECT_TRUE(std::ranges::equal(task.weight_block->buffer.as_slice(), test::floats({1.0F, 2.0F, 3.0F, 4.0F})));
  EXPECT_FALSE(task.dram_stack_block || task.sram_heap_block);
}

}  // namespace
}  // namespace sprinter
