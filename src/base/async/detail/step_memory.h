// Memory of the small objects that come and go with every wait of a task: the wait's node, the
// step that hands its completion to the waiting task, a one-shot reply slot. Each thread keeps
// freed blocks of these sizes (in steps of 64 bytes, up to 512) for its next ones, a few dozen
// of each: a thread that answers a batch of waiting tasks makes that many steps before the
// turns that free them run, often on another thread, so that a cache of one or two blocks (as
// Asio's recycling allocator keeps) misses, and the allocator takes and frees them across
// threads under its arena lock. Larger sizes go to the allocator as they are. Kept blocks are
// poisoned for AddressSanitizer but for their link (as kept_blocks.h does with its own), so that
// a use after free is still reported.
#pragma once

#include <cstddef>
#include <new>

namespace base::async::detail {

void* allocate_step_memory(std::size_t size);
void free_step_memory(void* memory, std::size_t size) noexcept;

// A standard allocator over the same blocks (for std::allocate_shared).
template <class T>
struct StepAllocator {
  using value_type = T;
  StepAllocator() = default;
  template <class U>
  StepAllocator(const StepAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "step memory is aligned as operator new's");
    return static_cast<T*>(allocate_step_memory(n * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t n) noexcept { free_step_memory(memory, n * sizeof(T)); }
  template <class U>
  friend bool operator==(const StepAllocator&, const StepAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace base::async::detail
