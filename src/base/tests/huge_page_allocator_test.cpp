/*
 * Checks that blocks of at least kHugePageSize bytes start on a multiple of that size, that their
 * first and last elements can be written, and that a large NdArray holds its fill value.
 */
#include "base/huge_page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

#include "base/nd_array.h"

namespace base {
namespace {

TEST(HugePageAllocator, LargeBlocksAreAlignedAndUsable) {
  HugePageAllocator<uint32_t> allocator;
  // With four-byte elements, the second count ends four bytes short of kHugePageSize and the third
  // reaches it exactly.
  for (std::size_t count : {std::size_t{1}, kHugePageSize / 4 - 1, kHugePageSize / 4, kHugePageSize + 3}) {
    uint32_t* block = allocator.allocate(count);
    if (count * sizeof(uint32_t) >= kHugePageSize) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % kHugePageSize, 0u);
    }
    block[0] = 1;
    block[count - 1] = 2;
    allocator.deallocate(block, count);
  }
  // This many four-byte elements would overflow size_t when turned into bytes.
  EXPECT_THROW((void)allocator.allocate(static_cast<std::size_t>(-1) / 2), std::bad_array_new_length);
}

TEST(HugePageAllocator, BacksLargeArrays) {
  auto array = NdArray<uint64_t>::filled({1024, 512}, 7);
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(std::accumulate(array->elements().begin(), array->elements().end(), uint64_t{0}), 7u * 1024 * 512);
}

}  // namespace
}  // namespace base
