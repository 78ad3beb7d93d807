// The I/O block usage of a task: which arguments stand in for their block, the blocks shrunk to
// them, and the refusals of tasks whose placements do not fit; the instruction-buffer count;
// blocks laid out in a temporary area.
#include <gtest/gtest.h>

#include <limits>

#include "base/debug.h"
#include "base/testing/panic_message.h"
#include "sprinter/program/block_layout.h"
#include "sprinter/program/program.h"
#include "sprinter/program/settings.h"

namespace sprinter {
namespace {

TensorPlacement at(uint64_t block, uint64_t offset, uint64_t size) { return {TensorIndex{0}, block, offset, size}; }

TaskData task(std::vector<uint64_t> blocks, std::vector<TensorPlacement> inputs,
              std::vector<TensorPlacement> outputs = {}) {
  TaskData data;
  for (const uint64_t size : blocks) data.io_blocks.push_back(MemoryBlock{size, MemoryKind::NpuDram, {}});
  data.inputs = std::move(inputs);
  data.outputs = std::move(outputs);
  return data;
}

// "sizes | inputs | outputs", or the refusal's text.
std::string usage_of(const TaskData& data) {
  const base::Result<IoBlockUsage, ProgramLoadError> usage = analyze_io_block_usage(data);
  if (!usage) return fmt::format("{}", usage.error());
  return fmt::format("{:?} | {:?} | {:?}", base::dbg(usage->io_block_sizes), base::dbg(usage->inputs),
                     base::dbg(usage->outputs));
}

TEST(IoBlockUsage, CopyEliminationAndRefusals) {
  const struct {
    const char* what;
    TaskData task;
    std::string usage;
  } cases[] = {
      {"no blocks, no arguments", task({}, {}), "[] | [] | []"},
      {"one input alone from offset 0: the block shrinks to it", task({1000}, {at(0, 0, 100)}),
       "[0x100*] | [b0(0x64*)] | []"},
      {"alone at an offset: copied", task({1000}, {at(0, 256, 100)}), "[0x400] | [b0(0x100+0x64)] | []"},
      {"two inputs share a block: both copied", task({1024}, {at(0, 0, 256), at(0, 256, 256)}),
       "[0x400] | [b0(0x0+0x100), b0(0x100+0x100)] | []"},
      {"an unused block keeps its rounded size", task({1000, 300}, {at(1, 0, 300)}, {}),
       "[0x400, 0x200*] | [b1(0x12c*)] | []"},
      {"outputs alike", task({512, 512}, {}, {at(0, 0, 512), at(1, 256, 4)}),
       "[0x200*, 0x200] | [] | [b0(0x200*), b1(0x100+0x4)]"},
      {"the rounded extent must fit", task({1024}, {at(0, 1023, 1)}),
       "Input i0 refers to the extent 0x3ff+100 of I/O block b0 which is only 0x400 bytes long"},
      {"of outputs too", task({256, 256}, {}, {at(1, 0, 4), at(0, 128, 200)}),
       "Output o1 refers to the extent 0x80+100 of I/O block b0 which is only 0x100 bytes long"},
      {"inputs and outputs never share a block, even apart", task({2048}, {at(0, 0, 4)}, {at(0, 1024, 4)}),
       "No I/O block can be currently used both for inputs and outputs due to the complexity."},
      {"a block the task does not have", task({256}, {at(0, 0, 4)}, {at(3, 0, 4)}),
       "index out of bounds: the len is 1 but the index is 3"},
      {"sizes past the 64-bit range", task({UINT64_MAX}, {}), "alloc_size overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_of(c.task), c.usage) << c.what;
}

TEST(BlockLayout, WholeUnitsLaidOneAfterAnother) {
  using base::testing::panic_message;
  EXPECT_EQ(panic_message([] { check_io_block_size(512); }), "<no panic>");
  EXPECT_EQ(panic_message([] { check_io_block_size(300); }),
            "assertion `left == right` failed: the size of IoBlock must be aligned by 256\n  left: 44\n right: 0");

  uint64_t offset = 1024;
  EXPECT_EQ(consecutive_ranges(offset, 256, 3), (std::vector<Subspan>{{1024, 256}, {1280, 256}, {1536, 256}}));
  EXPECT_EQ(offset, 1792u);
  EXPECT_TRUE(consecutive_ranges(offset, 256, 0).empty());
  EXPECT_EQ(offset, 1792u);
  offset = std::numeric_limits<uint64_t>::max() - 255;
  EXPECT_EQ(panic_message([&] { (void)consecutive_ranges(offset, 256, 1); }), "alloc_size overflow");
}

TEST(InstructionBuffers, TheSettingsText) {
  const struct {
    const char* text;
    std::optional<uint64_t> count;
  } cases[] = {
      {"4", 4},
      {"+3", 3},
      {"1", 1},
      {"18446744073709551615", UINT64_MAX},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"0x10", std::nullopt},
      {"4 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_num_inst_buffering(c.text), c.count) << c.text;
}

}  // namespace
}  // namespace sprinter
