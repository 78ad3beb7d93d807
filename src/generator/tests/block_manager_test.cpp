/*
 * Checks that free KV-cache blocks are handed out as a stack, that wrong releases and an empty
 * stack panic with exact texts, and that managers are made per device key. A block goes from free
 * to allocated and back, and each expected id depends on the calls before it. A caught panic
 * leaves the manager usable, which the tests rely on to continue with the same one.
 */
#include "generator/scheduler/block_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/panic_message.h"
#include "generator/tests/event_recorder.h"

namespace generator {
namespace {

using base::testing::panic_message;

TEST(BlockManager, HandsOutTheLastFreedBlockFirst) {
  const BlockId free[] = {5, 9, 2};
  // 16 is the total the exhaustion message reports, not the number of free blocks, which is 3
  // here.
  BlockManager manager(free, 16);
  EXPECT_EQ(manager.allocate(), 2u);
  EXPECT_EQ(manager.allocate(), 9u);
  manager.release(9);
  EXPECT_EQ(manager.allocate(), 9u);
  EXPECT_EQ(manager.allocate(), 5u);
  std::vector<BlockId> allocated = manager.allocated_blocks();
  std::sort(allocated.begin(), allocated.end());
  EXPECT_EQ(allocated, (std::vector<BlockId>{2, 5, 9}));
  // Block 7 lies below the total of 16 and block 40 above it, and both get the same text.
  EXPECT_EQ(panic_message([&] { manager.release(7); }), "tried to release block(7) that wasn't allocated before");
  EXPECT_EQ(panic_message([&] { manager.release(40); }), "tried to release block(40) that wasn't allocated before");
  // A negative index of a request is named as it was sent.
  EXPECT_EQ(panic_message([&] { manager.release(static_cast<BlockId>(-1)); }),
            "tried to release block(-1) that wasn't allocated before");

  const test::RecordedEvents events;
  EXPECT_EQ(panic_message([&] { manager.allocate(); }), "no available blocks remaining");
  EXPECT_EQ(events.lines(), std::vector<std::string>{
                                "ERROR velmora_generator::scheduler::block_manager: All the allocated 16 kv-cache "
                                "blocks are exhausted. Please change the `spare_blocks_ratio` field of the scheduler "
                                "config to `0.0` and restart the LLM engine."});
  manager.release(5);
  EXPECT_EQ(panic_message([&] { manager.release(5); }), "same block(5) is released more than once");
  // The refused second release has not disturbed the stack: 5 is still the next block.
  EXPECT_EQ(manager.allocate(), 5u);
}

TEST(BlockManager, NewManagersLeaveBlockZeroOut) {
  BlockManagerTable table;
  // Key 0 appears twice but gets a single manager, so the table ends up with two.
  const DeviceIndex keys[] = {0, 3, 0};
  ASSERT_TRUE(block_managers_for_groups(table, keys, 4));
  ASSERT_EQ(table.size(), 2u);
  BlockManager& manager = table.at(0);
  EXPECT_EQ(manager.num_blocks(), 3u);
  // Of 4 blocks, ids 3, 2 and 1 can be allocated, highest first.
  EXPECT_EQ(manager.allocate(), 3u);
  EXPECT_EQ(manager.allocate(), 2u);
  EXPECT_EQ(manager.allocate(), 1u);
  EXPECT_EQ(panic_message([&] { manager.allocate(); }), "no available blocks remaining");

  const DeviceIndex one[] = {7};
  // A single block is block 0, so the manager exists but has nothing to give.
  ASSERT_TRUE(block_managers_for_groups(table, one, 1));
  EXPECT_EQ(table.at(7).free_count(), 0u);
  EXPECT_EQ(table.at(7).num_blocks(), 0u);
  EXPECT_TRUE(block_managers_for_groups(table, {}, 4));

  // Block ids travel as signed 32-bit values: 2^31 blocks (ids up to 2^31 - 1) are the most.
  for (const std::uint64_t blocks : {(std::uint64_t{1} << 31) + 1, std::uint64_t{1} << 32}) {
    const auto refused = block_managers_for_groups(table, one, blocks);
    ASSERT_FALSE(refused) << blocks;
    EXPECT_EQ(fmt::format("{}", refused.error()),
              fmt::format("invalid configuration: {} KV-cache blocks do not fit 32-bit block ids", blocks));
  }
}

}  // namespace
}  // namespace generator
