#include "npu-ir-common/buffer/buffer_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#include "base/overloaded.h"
#include "base/panic.h"

namespace npu_ir_common {

namespace {

// Blocks from this size on are mapped from the system: their pages come zeroed and are only
// touched when first written, and large ones are offered to the kernel as huge pages.
constexpr uint64_t kMappedFrom = uint64_t{1} << 20;
constexpr uint64_t kHugePage = uint64_t{2} << 20;

uint64_t whole_pages(uint64_t size) { return (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment; }

void check_block_size(uint64_t size) {
  if (size > kMaxBufferSize) base::panic_unwrap_err("LayoutError");
}

// Freed blocks of the sizes a run makes again at every call (its results) are kept for the
// next allocation of the same size: fresh memory of these sizes costs a page fault per page
// (the allocator hands such blocks back to the system), a kept block none. Bounded in bytes,
// the blocks kept longest ago freed first; off under AddressSanitizer, which must see every
// block freed.
constexpr uint64_t kKeptFrom = uint64_t{64} << 10;
constexpr uint64_t kKeptUpTo = uint64_t{64} << 20;
constexpr uint64_t kKeptBytes = uint64_t{64} << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif

bool keepable(uint64_t pages) { return kKeepBlocks && pages >= kKeptFrom && pages <= kKeptUpTo; }

class KeptBlocks {
 public:
  // A kept block of `pages` bytes made the same way (mapped or not), or null.
  std::byte* take(uint64_t pages, bool mapped) {
    const std::lock_guard lock(mutex_);
    for (auto kept = blocks_.rbegin(); kept != blocks_.rend(); ++kept) {
      if (kept->pages != pages || kept->mapped != mapped) continue;
      std::byte* const data = kept->data;
      bytes_ -= pages;
      blocks_.erase(std::next(kept).base());
      return data;
    }
    return nullptr;
  }

  // Keeps the block, freeing the blocks kept longest ago where the bound needs their room (a
  // size that is made again comes back sooner than a size made once). False for a block
  // larger than the bound: the caller frees it.
  bool keep(std::byte* data, uint64_t pages, bool mapped) {
    if (pages > kKeptBytes) return false;
    for (;;) {
      Kept oldest{};
      {
        const std::lock_guard lock(mutex_);
        if (bytes_ + pages <= kKeptBytes) {
          blocks_.push_back({data, pages, mapped});
          bytes_ += pages;
          return true;
        }
        oldest = blocks_.front();
        blocks_.erase(blocks_.begin());
        bytes_ -= oldest.pages;
      }
      free_block(oldest);
    }
  }

 private:
  struct Kept {
    std::byte* data;
    uint64_t pages;
    bool mapped;
  };

  static void free_block(const Kept& block) noexcept {
    if (block.mapped) {
      ::munmap(block.data, block.pages);
    } else {
      std::free(block.data);
    }
  }
  std::mutex mutex_;
  std::vector<Kept> blocks_;
  uint64_t bytes_ = 0;
};

// Never destroyed: blocks are released during the process's exit too.
KeptBlocks& kept_blocks() {
  static KeptBlocks* const blocks = new KeptBlocks;
  return *blocks;
}

void release_aligned(std::byte* data, uint64_t capacity) noexcept {
  if (keepable(whole_pages(capacity)) && kept_blocks().keep(data, whole_pages(capacity), false)) return;
  std::free(data);
}

void release_mapped(std::byte* data, uint64_t capacity) noexcept {
  if (keepable(whole_pages(capacity)) && kept_blocks().keep(data, whole_pages(capacity), true)) return;
  ::munmap(data, whole_pages(capacity));
}

}  // namespace

void BufferRelease::run(std::byte* data, uint64_t capacity) noexcept {
  auto action = std::exchange(action_, std::monostate{});
  std::visit(base::Overloaded{
                 [](std::monostate) {},
                 [&](ReleaseFunction release) { release(data, capacity); },
                 [&](std::unique_ptr<BoxedRelease>& release) { release->release(data, capacity); },
             },
             action);
}

BoxedRelease* BufferRelease::boxed_action() const noexcept {
  const auto* boxed = std::get_if<std::unique_ptr<BoxedRelease>>(&action_);
  return boxed != nullptr ? boxed->get() : nullptr;
}

std::optional<BufferMemory> SharedMemory::take_if_unique() noexcept {
  if (cell_ == nullptr || cell_->let_go != nullptr) return std::nullopt;
  uint64_t expected = 1;
  if (!cell_->holders.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return std::nullopt;
  std::optional<BufferMemory> memory(std::in_place, std::move(cell_->memory));
  delete std::exchange(cell_, nullptr);
  return memory;
}

const BufferMemory SharedMemory::kEmpty{};

BufferMemory allocate_block(uint64_t size, BlockContents contents) {
  check_block_size(size);
  const bool maps = size >= kMappedFrom;
  if (keepable(whole_pages(size))) {
    if (std::byte* const kept = kept_blocks().take(whole_pages(size), maps)) {
      if (contents == BlockContents::Zeroed) std::memset(kept, 0, size);
      return BufferMemory(BufferRelease::function(maps ? release_mapped : release_aligned), kept, size);
    }
  }
  if (maps) {
    void* mapped = ::mmap(nullptr, whole_pages(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    if (size >= kHugePage) ::madvise(mapped, whole_pages(size), MADV_HUGEPAGE);
    return BufferMemory(BufferRelease::function(release_mapped), static_cast<std::byte*>(mapped), size);
  }
  if (size == 0) return {};
  // aligned_alloc wants a multiple of the alignment.
  void* block = std::aligned_alloc(kBufferAlignment, whole_pages(size));
  if (block == nullptr) throw std::bad_alloc();
  if (contents == BlockContents::Zeroed) std::memset(block, 0, size);
  return BufferMemory(BufferRelease::function(release_aligned), static_cast<std::byte*>(block), size);
}

}  // namespace npu_ir_common
