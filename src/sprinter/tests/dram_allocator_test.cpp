// The NPU DRAM allocator over a memory plan of its own: first fit in granules of the DRAM
// alignment, its refusals with their causes, and the largest free block.
#include <gtest/gtest.h>

#include <string>

#include "npu-config/global_config.h"
#include "sprinter/npu/allocator.h"

namespace sprinter {
namespace {

using device_runtime::DeviceError;

// Sets only the size and the alignment; the other fields of the layout keep their defaults.
NpuAllocator dram(uint64_t size, uint64_t align) {
  device_runtime::NpuMemoryLayout layout;
  layout.local_dram_size = size;
  layout.dram_alignment = align;
  return NpuAllocator::construct(layout);
}

// The address or length a call gave, or the cause of its refusal.
std::string outcome(const base::Result<uint64_t, DeviceError>& result) {
  // Takes the first cause alone, without the outer text about the size and the bytes in use.
  return result ? std::to_string(*result) : device_runtime::error_causes(result.error()).front();
}

TEST(NpuAllocator, FirstFitInGranulesOfTheAlignment) {
  enum Op { Allocate, Free };
  // The steps share one allocator, so their order matters. Sizes are rounded up to 256: 1 takes
  // 256 bytes, 0 still takes a granule of its own, and 4097 asks for 17 granules, 4352 bytes.
  // Freeing gives back the rounded length.
  const struct {
    Op op;
    uint64_t argument;
    std::string outcome;
  } steps[] = {
      {Allocate, 1, "0"},   {Allocate, 0, "256"},
      {Free, 0, "256"},     {Allocate, 257, "512"},  // the hole of 256 bytes at 0 is too short
      {Allocate, 256, "0"}, {Free, 100, "invalid memory address: 100"},
      {Free, 0, "256"},     {Free, 256, "256"},
      {Free, 512, "512"},   {Allocate, 4096, "0"},  // an exact fit
      {Free, 0, "4096"},    {Allocate, 4097, "Out of memory (requested: 4352, capacity: 4096)"},
  };
  const NpuAllocator allocator = dram(4096, 256);
  for (const auto& step : steps) {
    const std::string what = fmt::format("{} {}", step.op == Allocate ? "allocate" : "free", step.argument);
    EXPECT_EQ(outcome(step.op == Allocate ? allocator.allocate(step.argument) : allocator.free(step.argument)),
              step.outcome)
        << what;
  }
  EXPECT_EQ(allocator.available(), 4096u) << "the refusals took nothing";

  ASSERT_EQ(allocator.allocate(1024).value(), 0u);
  // 4000 rounds up to 4096, and the request in the message includes the 1024 bytes in use: 1024 +
  // 4096 = 5120.
  const base::Result<uint64_t, DeviceError> refused = allocator.allocate(4000);
  EXPECT_EQ(fmt::format("{}", refused.error()),
            "Allocating size 4000 using 1024, cause: Out of memory (requested: 5120, capacity: 4096)");
}

TEST(NpuAllocator, LargestFreeBlockIsTheWidestGapOrTheTail) {
  const NpuAllocator allocator = dram(4096, 256);
  EXPECT_EQ(allocator.largest_free_block(), 4096u);
  // Five blocks fill 0 to 1280, so the tail is 4096 - 1280 = 2816 bytes.
  for (uint64_t start = 0; start <= 1024; start += 256) ASSERT_EQ(allocator.allocate(256).value(), start);
  for (const uint64_t start : {256, 512, 768}) ASSERT_TRUE(allocator.free(start));
  EXPECT_EQ(allocator.largest_free_block(), 2816u) << "the tail behind 1280, wider than the gap of 768";
  // The gap of 768 is too short, so this block goes behind 1280 and uses up the tail.
  ASSERT_EQ(allocator.allocate(2816).value(), 1280u);
  EXPECT_EQ(allocator.largest_free_block(), 768u);
  // The blocks left, at 1024 and 1280, touch each other and the second ends at 4096, so there is
  // neither gap nor tail.
  ASSERT_TRUE(allocator.free(0));
  EXPECT_EQ(allocator.largest_free_block(), 0u) << "the 1024 bytes before the first block lie between no blocks";
}

TEST(NpuAllocator, AStartThatIsNoDramAddressTakesNothing) {
  const uint64_t bulk = npu_config::global_config().size_dram_bulk;
  // With a bulk of 1 the address 1 would be aligned and the refusal below could not occur.
  ASSERT_GT(bulk, 1u);
  // An alignment of 1 makes granules of one byte, so the second block would start at address 1.
  const NpuAllocator allocator = dram(4096, 1);
  ASSERT_EQ(allocator.allocate(1).value(), 0u);
  EXPECT_EQ(outcome(allocator.allocate(1)), fmt::format("{} alignment is required.", bulk));
  EXPECT_EQ(allocator.available(), 4095u);
  EXPECT_EQ(allocator.largest_free_block(), 4095u) << "the range from 1 stays free";
  ASSERT_TRUE(allocator.free(0));
  EXPECT_EQ(allocator.allocate(bulk).value(), 0u) << "and the block at 0 was the only one";
  // The block before it is exactly one bulk long, so this start is a multiple of the bulk and is
  // accepted.
  EXPECT_EQ(allocator.allocate(1).value(), bulk);
}

}  // namespace
}  // namespace sprinter
