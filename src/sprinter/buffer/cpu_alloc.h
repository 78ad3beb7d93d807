// Host memory of sprinter buffers, from the process heap or from the kernel's pool of huge
// pages (mapped anonymously). The huge-page size is read once per process from
// "/proc/meminfo"; huge pages are used only when that read succeeds. Every allocation comes
// back zero-filled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "base/reflect.h"
#include "base/result.h"
#include "sprinter/errors/buffer_errors.h"

namespace sprinter {

// Auto is a request only: an allocation records which of System or HugePage served it, and
// freeing takes that recorded kind.
VL_ENUM_CLASS(CpuAlloc, uint8_t, Auto, System, HugePage)

struct HostAllocation {
  void* ptr = nullptr;
  CpuAlloc kind = CpuAlloc::System;
};

namespace cpu_alloc {

// `len` bytes (not 0) aligned to `align` (a power of two). Auto takes a huge page when
// huge pages are supported, `len` is at least 2 MiB and at least the page size, and the page
// size is a multiple of `align`, and falls back to the heap when the pool is exhausted.
// HugePage without support is HugePageDisabled; exhaustion is OutOfMemory naming "host
// memory" or "host huge page pool"; another failed mapping is Mmap.
base::Result<HostAllocation, AllocError> alloc(CpuAlloc kind, uint64_t len, uint64_t align);
base::Result<void*, AllocError> alloc_system(uint64_t len, uint64_t align);
// Maps `len` rounded up to whole pages of `page_size`.
base::Result<void*, AllocError> alloc_hugepage(uint64_t page_size, uint64_t len, uint64_t align);

// Frees what alloc returned: the recorded kind and the `len` and `align` given to it.
// Broken invariants (Auto, a zero length, a huge page without support, a failed unmap) are
// Panics.
void dealloc(CpuAlloc kind, void* ptr, uint64_t len, uint64_t align);

// The size from the first "Hugepagesize:" line ("2048 kB" is 2 MiB), or the read or parse
// error; "/proc/meminfo doesn't have any `Hugepagesize:` line" without one.
base::Result<uint64_t, base::IoError> read_huge_page_size(const std::string& path = "/proc/meminfo");

// The once-computed huge-page size of the process; nothing when huge pages are disabled
// (logged once: WARN "Failed to compute huge page size, support will be disabled: {}", or
// INFO "Support for huge page size of {} MiB has been detected.").
std::optional<uint64_t> probe_huge_page_size();

}  // namespace cpu_alloc

}  // namespace sprinter
