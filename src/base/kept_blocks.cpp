/*
 * Recycles freed blocks through a per-thread list, so it needs no lock. Freeing puts a block at
 * the front after dropping blocks from the back until both limits hold; allocating takes the first
 * entry of the requested size or falls back to operator new. At thread exit the list is emptied
 * and closed, and later frees go straight to the heap.
 */
#include "base/kept_blocks.h"

#include <algorithm>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VL_KEPT_BLOCKS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VL_KEPT_BLOCKS_ASAN 1
#endif
#if defined(VL_KEPT_BLOCKS_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace base {

namespace {

void poison(void* block, std::size_t bytes) {
#if defined(VL_KEPT_BLOCKS_ASAN)
  ASAN_POISON_MEMORY_REGION(block, bytes);
#else
  (void)block;
  (void)bytes;
#endif
}

void unpoison(void* block, std::size_t bytes) {
#if defined(VL_KEPT_BLOCKS_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#else
  (void)block;
  (void)bytes;
#endif
}

void release(void* block) noexcept { ::operator delete(block, std::align_val_t{kKeptBlockAlignment}); }

struct Kept {
  void* block;
  std::size_t bytes;
};

// Trivially destructible, so that frees in later destructors of the exiting thread still find
// it, `closed` once its blocks are gone.
struct KeptBlocks {
  Kept entries[kKeptBlockCount];  // the most recently freed first
  std::size_t count;
  std::size_t bytes;
  bool closed;
};
thread_local KeptBlocks kept{};

struct FreeAtExit {
  ~FreeAtExit() {
    for (std::size_t k = 0; k < kept.count; ++k) {
      unpoison(kept.entries[k].block, kept.entries[k].bytes);
      release(kept.entries[k].block);
    }
    kept.count = 0;
    kept.bytes = 0;
    kept.closed = true;
  }
};

}  // namespace

void* allocate_kept_block(std::size_t bytes) {
  for (std::size_t k = 0; k < kept.count; ++k) {
    // Only an exact match is taken, so the size given on freeing must be the size allocated.
    if (kept.entries[k].bytes != bytes) continue;
    void* block = kept.entries[k].block;
    std::copy(kept.entries + k + 1, kept.entries + kept.count, kept.entries + k);
    --kept.count;
    kept.bytes -= bytes;
    unpoison(block, bytes);
    return block;
  }
  return ::operator new(bytes, std::align_val_t{kKeptBlockAlignment});
}

void free_kept_block(void* block, std::size_t bytes) noexcept {
  // A block above the byte limit must leave here: the loop below would empty the list, still find
  // no room and decrement a zero count.
  if (kept.closed || bytes > kKeptBlockBytes) return release(block);
  static thread_local FreeAtExit free_at_exit;
  (void)free_at_exit;
  // With eight 1 MiB blocks kept, freeing one of 3 MiB drops three: 5 + 3 = 8 MiB is allowed.
  while (kept.count == kKeptBlockCount || kept.bytes + bytes > kKeptBlockBytes) {
    const Kept& oldest = kept.entries[--kept.count];
    kept.bytes -= oldest.bytes;
    unpoison(oldest.block, oldest.bytes);
    release(oldest.block);
  }
  std::copy_backward(kept.entries, kept.entries + kept.count, kept.entries + kept.count + 1);
  kept.entries[0] = {block, bytes};
  ++kept.count;
  kept.bytes += bytes;
  poison(block, bytes);
}

std::size_t kept_block_bytes() { return kept.bytes; }

}  // namespace base
