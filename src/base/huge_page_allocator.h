// An allocator for large arrays: blocks of 2 MiB and more are aligned to 2 MiB and advised
// to the kernel for transparent huge pages, which saves most page faults when a large
// result is first written. Blocks of 128 KiB and more below that are kept by the thread that
// frees them for its next array of the same size (kept_blocks.h). Smaller blocks come from
// the ordinary heap.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#include "base/kept_blocks.h"

namespace base {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

template <class T>
class HugePageAllocator {
 public:
  using value_type = T;

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T) - kHugePageSize) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (kept(bytes)) return static_cast<T*>(allocate_kept_block(bytes));
    if (bytes < kHugePageSize) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    const std::size_t rounded = (bytes + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
    void* block = std::aligned_alloc(kHugePageSize, rounded);
    if (block == nullptr) throw std::bad_alloc();
    ::madvise(block, rounded, MADV_HUGEPAGE);
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t count) noexcept {
    if (kept(count * sizeof(T))) {
      free_kept_block(block, count * sizeof(T));
    } else if (count * sizeof(T) < kHugePageSize) {
      ::operator delete(block, std::align_val_t{alignof(T)});
    } else {
      std::free(block);
    }
  }

  template <class U>
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator<U>&) noexcept {
    return true;
  }

 private:
  static constexpr bool kept(std::size_t bytes) {
    return alignof(T) <= kKeptBlockAlignment && bytes >= kKeptBlockMinBytes && bytes < kHugePageSize;
  }
};

}  // namespace base
