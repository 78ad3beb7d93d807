#include "npu-ir-common/buffer/buffer_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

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

void release_aligned(std::byte* data, uint64_t capacity) noexcept {
  (void)capacity;
  std::free(data);
}

void release_mapped(std::byte* data, uint64_t capacity) noexcept { ::munmap(data, whole_pages(capacity)); }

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

const BufferMemory SharedMemory::kEmpty{};

BufferMemory allocate_block(uint64_t size, BlockContents contents) {
  check_block_size(size);
  if (size >= kMappedFrom) {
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
