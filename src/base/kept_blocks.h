// The memory of large arrays below the huge-page size (huge_page_allocator.h). The heap gives
// freed blocks of this size back to the system, so that an array made again of the same size
// faults every page of it in afresh; a thread therefore keeps the blocks it frees, at most
// kKeptBlockCount of them and kKeptBlockBytes in all, the most recently freed first, and hands
// one of the requested size to its next allocation. A block freed on another thread than the
// one that allocated it joins that thread's blocks. Kept blocks are poisoned for
// AddressSanitizer, so that a use after free is still reported while the block waits.
#pragma once

#include <cstddef>

namespace base {

inline constexpr std::size_t kKeptBlockMinBytes = std::size_t{128} << 10;
inline constexpr std::size_t kKeptBlockCount = 8;
inline constexpr std::size_t kKeptBlockBytes = std::size_t{8} << 20;
// Every block is aligned to this many bytes.
inline constexpr std::size_t kKeptBlockAlignment = 64;

// A block of `bytes` bytes: a kept one of this size, else a new one.
void* allocate_kept_block(std::size_t bytes);
// Keeps the block of `bytes` bytes (from allocate_kept_block) or frees it, and frees the
// oldest kept blocks beyond the limits.
void free_kept_block(void* block, std::size_t bytes) noexcept;
// The bytes of the blocks this thread keeps.
std::size_t kept_block_bytes();

}  // namespace base
