#include "base/kept_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "base/huge_page_allocator.h"

namespace base {
namespace {

constexpr std::size_t kSize = std::size_t{256} << 10;

TEST(KeptBlocks, AThreadGetsBackTheBlocksItFreedOfTheSameSize) {
  std::thread([] {
    void* first = allocate_kept_block(kSize);
    void* second = allocate_kept_block(kSize + 64);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % kKeptBlockAlignment, 0u);
    free_kept_block(first, kSize);
    free_kept_block(second, kSize + 64);
    // The one of the requested size, whichever was freed last.
    void* again = allocate_kept_block(kSize);
    EXPECT_EQ(again, first);
    void* other = allocate_kept_block(kSize + 64);
    EXPECT_EQ(other, second);
    // Nothing kept of this size.
    void* fresh = allocate_kept_block(kSize);
    EXPECT_NE(fresh, first);
    free_kept_block(again, kSize);
    free_kept_block(other, kSize + 64);
    free_kept_block(fresh, kSize);
  }).join();
}

TEST(KeptBlocks, TheOldestGoBeyondTheCountAndTheBytes) {
  std::thread([] {
    std::vector<void*> blocks;
    for (std::size_t k = 0; k <= kKeptBlockCount; ++k) blocks.push_back(allocate_kept_block(kSize));
    for (void* block : blocks) free_kept_block(block, kSize);
    EXPECT_EQ(kept_block_bytes(), kKeptBlockCount * kSize);
    // The first freed is gone, the others come back, the most recently freed first.
    std::vector<void*> again;
    for (std::size_t k = 0; k < kKeptBlockCount; ++k) again.push_back(allocate_kept_block(kSize));
    EXPECT_EQ(kept_block_bytes(), 0u);
    for (std::size_t k = 0; k < kKeptBlockCount; ++k) EXPECT_EQ(again[k], blocks[kKeptBlockCount - k]) << k;
    for (void* block : again) free_kept_block(block, kSize);

    // Blocks of 3 MiB: three of them exceed kKeptBlockBytes, so that the first goes, and the
    // blocks of 256 KiB before them.
    constexpr std::size_t kLarge = std::size_t{3} << 20;
    void* a = allocate_kept_block(kLarge);
    void* b = allocate_kept_block(kLarge);
    void* c = allocate_kept_block(kLarge);
    free_kept_block(a, kLarge);
    free_kept_block(b, kLarge);
    free_kept_block(c, kLarge);
    EXPECT_EQ(kept_block_bytes(), 2 * kLarge);
    EXPECT_EQ(allocate_kept_block(kLarge), c);
    EXPECT_EQ(allocate_kept_block(kLarge), b);
    EXPECT_EQ(kept_block_bytes(), 0u);
    free_kept_block(b, kLarge);
    free_kept_block(c, kLarge);
    // A block above kKeptBlockBytes is freed at once.
    void* huge = allocate_kept_block(kKeptBlockBytes + 64);
    free_kept_block(huge, kKeptBlockBytes + 64);
    EXPECT_EQ(kept_block_bytes(), 2 * kLarge);
  }).join();
}

TEST(KeptBlocks, ABlockFreedOnAnotherThreadJoinsItsBlocks) {
  void* block = allocate_kept_block(kSize);
  std::thread([block] {
    free_kept_block(block, kSize);
    void* again = allocate_kept_block(kSize);
    EXPECT_EQ(again, block);
    free_kept_block(again, kSize);
  }).join();
}

TEST(KeptBlocks, LargeArraysBelowTheHugePageSizeReuseTheirMemory) {
  std::thread([] {
    HugePageAllocator<float> allocator;
    const std::size_t count = kSize / sizeof(float);
    float* block = allocator.allocate(count);
    block[count - 1] = 1.0F;
    allocator.deallocate(block, count);
    float* again = allocator.allocate(count);
    EXPECT_EQ(again, block);
    allocator.deallocate(again, count);
    // Below the kept sizes, blocks come from the heap.
    HugePageAllocator<uint8_t> bytes;
    uint8_t* small = bytes.allocate(kKeptBlockMinBytes - 1);
    bytes.deallocate(small, kKeptBlockMinBytes - 1);
  }).join();
}

}  // namespace
}  // namespace base
