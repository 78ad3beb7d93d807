/*
 * Drives the pool of temporary NPU DRAM buffers on an emulated card. A builder collects what each
 * segment needs per device, build fixes the size and number of buffers and allocates them, and
 * take and give_back then move buffers out of and into the pool. Segments share buffers of one
 * size, so what one returns another can take.
 */
#include "generator/backend/npu_buffer_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/testing/panic_message.h"
#include "hal2/testing/process_tree.h"
#include "sprinter/npu/core_table.h"

namespace generator {
namespace {

using base::testing::panic_message;

// The first core of the test process's emulated card, opened.
sprinter::Device opened_card_core() {
  // A function-local static opens the process tree once, whichever test comes first. Should the
  // initializer throw, the static stays unset and the next call tries again.
  static const sprinter::NpuDevice device = [] {
    hal2::testing::ProcessTree::open(1);
    const sprinter::NpuDevice first{0, 0, 0};
    if (!sprinter::core_for_device(first)) throw std::runtime_error("the emulated core does not open");
    return first;
  }();
  return device;
}

TEST(NpuBufferPool, SizesByTheLargestNeedPerDevice) {
  const sprinter::Device card = opened_card_core();
  NpuBufferPoolBuilder builder;
  const std::pair<sprinter::Device, std::uint64_t> small[] = {{card, 1000}};
  const std::pair<sprinter::Device, std::uint64_t> large[] = {{card, 4000}};
  builder.add_segment({1, 0, card}, small);
  builder.add_segment({2, 0, card}, large);
  const NpuBufferPool pool = std::move(builder).build(2);
  // The larger need of 4000 bytes rounds up to 4096, and two buffers of that make 8192.
  EXPECT_EQ(pool.temp_dram_usage(), 8192u);

  std::vector<sprinter::Buffer> first = pool.take({1, 0, card});
  ASSERT_EQ(first.size(), 1u);
  // This segment asked for 1000 bytes only, yet gets a buffer of the common size.
  EXPECT_EQ(first[0].size_in_bytes(), 4096u);
  EXPECT_TRUE(first[0].device().is_npu());
  // Held in a variable so that both buffers are out when the next take runs; an empty pool panics
  // and does not wait.
  const std::vector<sprinter::Buffer> second = pool.take({2, 0, card});
  EXPECT_EQ(panic_message([&] { (void)pool.take({1, 0, card}); }), "NPU DRAM buffer pool exhausted");
  // Read before the move, since first no longer holds the buffer after give_back.
  const auto storage = first[0].storage();
  pool.give_back(std::move(first));
  EXPECT_EQ(pool.take({2, 0, card}).at(0).storage(), storage);
  // Both buffers are out again at this point, yet the message is about the segment: an unknown key
  // is reported ahead of an exhausted pool.
  EXPECT_EQ(panic_message([&] { (void)pool.take({3, 0, card}); }),
            "the NPU DRAM buffer pool knows no segment 0 of pipeline 3 on npu:0:0");
}

TEST(NpuBufferPool, RoundsToWholeUnitsAndTakesPerNamedDevice) {
  const sprinter::Device card = opened_card_core();
  // 512 is already a whole number of 256-byte units, while 513 needs a third one and becomes 768.
  for (const auto& [need, bytes] : {std::pair<std::uint64_t, std::uint64_t>{512, 512}, {513, 768}}) {
    NpuBufferPoolBuilder builder;
    // A segment that names its device twice takes two of its buffers.
    const std::pair<sprinter::Device, std::uint64_t> needs[] = {{card, need}, {card, 1}};
    builder.add_segment({1, 0, card}, needs);
    // Two buffers for the device cover just one take of this segment, which uses both.
    const NpuBufferPool pool = std::move(builder).build(2);
    const std::vector<sprinter::Buffer> taken = pool.take({1, 0, card});
    ASSERT_EQ(taken.size(), 2u);
    // The second entry asked for a single byte and still gets the size set by the first.
    EXPECT_EQ(taken[1].size_in_bytes(), bytes);
    EXPECT_EQ(pool.temp_dram_usage(), 2 * bytes);
  }
}

// A buffer the card cannot hold stops the pool's filling.
TEST(NpuBufferPool, AnAllocationFailureStops) {
  const sprinter::Device card = opened_card_core();
  NpuBufferPoolBuilder builder;
  // 2^50 bytes is one pebibyte.
  const std::pair<sprinter::Device, std::uint64_t> huge[] = {{card, std::uint64_t{1} << 50}};
  builder.add_segment({1, 0, card}, huge);
  // The buffers are allocated inside build, so the failure shows here and not at a first take.
  const std::string message = panic_message([&] { (void)std::move(builder).build(1); });
  EXPECT_TRUE(message.starts_with("called `Result::unwrap()` on an `Err` value: ")) << message;
}

}  // namespace
}  // namespace generator
