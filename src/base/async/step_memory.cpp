#include "base/async/detail/step_memory.h"

#include <sanitizer/asan_interface.h>

#include <cstdint>

namespace base::async::detail {

namespace {

constexpr std::size_t kGrain = 64;
constexpr std::size_t kSizes = 8;  // blocks of 64, 128, ..., 512 bytes
constexpr std::uint32_t kKeptPerSize = 256;

struct FreeBlock {
  FreeBlock* next;
};

// Under AddressSanitizer a kept block is poisoned but for its link, so that a use of a wait's
// object after it was freed is still reported though the memory stays with the thread.
void poison_kept(FreeBlock* block, std::size_t bytes) {
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<unsigned char*>(block) + sizeof(FreeBlock), bytes - sizeof(FreeBlock));
}
void unpoison_taken(FreeBlock* block, std::size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(block, bytes); }

// Trivially destructible, so that a block freed while the thread ends (by another thread-local
// object's destructor) still finds it; `drained` then sends it to the allocator.
struct KeptBlocks {
  FreeBlock* first[kSizes];
  std::uint32_t count[kSizes];
  bool registered;
  bool drained;
};
constinit thread_local KeptBlocks t_kept{};

// Gives the kept blocks back when the thread ends.
struct Drain {
  bool armed = false;
  ~Drain() {
    for (std::size_t k = 0; k < kSizes; ++k) {
      while (FreeBlock* block = t_kept.first[k]) {
        t_kept.first[k] = block->next;
        unpoison_taken(block, (k + 1) * kGrain);
        ::operator delete(block);
      }
      t_kept.count[k] = 0;
    }
    t_kept.drained = true;
  }
};
thread_local Drain t_drain;

}  // namespace

// Each function looks the thread's blocks up once: every access to a thread-local variable of
// a shared library is a call.
void* allocate_step_memory(std::size_t size) {
  const std::size_t k = (size + kGrain - 1) / kGrain - 1;
  if (size == 0 || k >= kSizes) return ::operator new(size);
  KeptBlocks& kept = t_kept;
  if (FreeBlock* block = kept.first[k]) {
    kept.first[k] = block->next;
    --kept.count[k];
    unpoison_taken(block, (k + 1) * kGrain);
    return block;
  }
  return ::operator new((k + 1) * kGrain);
}

void free_step_memory(void* memory, std::size_t size) noexcept {
  const std::size_t k = (size + kGrain - 1) / kGrain - 1;
  if (size == 0 || k >= kSizes) return ::operator delete(memory);
  KeptBlocks& kept = t_kept;
  if (kept.count[k] >= kKeptPerSize || kept.drained) return ::operator delete(memory);
  if (!kept.registered) {
    kept.registered = true;
    t_drain.armed = true;  // its first use registers it to run when the thread ends
  }
  auto* block = static_cast<FreeBlock*>(memory);
  block->next = kept.first[k];
  kept.first[k] = block;
  ++kept.count[k];
  poison_kept(block, (k + 1) * kGrain);
}

}  // namespace base::async::detail
