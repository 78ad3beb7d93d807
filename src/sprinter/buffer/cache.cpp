/*
 * Obtains and returns the memory behind buffers, in host pages or in a core's DRAM. Allocation
 * picks the path by device and records what the later release needs: the address, the capacity
 * and, for host memory, the allocator kind. A single ownership flag decides who frees; moves and
 * forget clear it, so the memory is returned at most once.
 */
#include "sprinter/buffer/cache.h"

#include <utility>

#include "base/arith.h"
#include "base/debug.h"
#include "base/event.h"
#include "sprinter/npu/core.h"
#include "sprinter/npu/span.h"

namespace sprinter {

namespace {

constexpr const char* kCacheTarget = "velmora_sprinter::buffer::cache";

}  // namespace

base::Result<Cache, AllocError> Cache::allocate(BufferElementType ty, uint64_t n, const DeviceRef& device) {
  const uint64_t size = element_size(ty);
  const std::optional<uint64_t> bytes = base::checked_mul(n, size);
  if (!bytes) {
    const std::string_view place = device.host() ? kHostMemory : kNpuDram;
    return base::unexpected(AllocError(alloc_error::OutOfMemory{OutOfMemoryError{place, n, size, {}, {}}}));
  }
  // Nothing is allocated here: the address is just the element size, a non-zero number that must
  // not be dereferenced, and the capacity is 0.
  if (device.unbound()) return Cache(device, size, 0, 0, ty);
  if (const NpuCore* core = device.core()) {
    base::Result<uint64_t, NpuError> addr = allocate_dram(**core, *bytes);
    if (!addr) return base::unexpected(AllocError::from(std::move(addr).error()));
    return Cache(device, *addr, n, n, ty);
  }
  HostRef host = *device.host();
  if (*bytes == 0) {
    // No allocator was called; the kind only fills the field, since release stops at a capacity of
    // 0 before it would use it.
    host.alloc = CpuAlloc::System;
    return Cache(host, size, 0, 0, ty);
  }
  const std::optional<uint64_t> rounded = base::checked_add(*bytes, kHostPage - 1);
  if (!rounded) {
    return base::unexpected(AllocError(alloc_error::OutOfMemory{OutOfMemoryError{kHostMemory, n, kHostPage, {}, {}}}));
  }
  // 1250 elements of 4 bytes are 5000 bytes, which become 8192 bytes and so 2048 elements. Release
  // computes the byte size again as capacity times element size, which needs an element size that
  // divides the page.
  const uint64_t pages = *rounded / kHostPage * kHostPage;
  const HostAllocation allocation = VL_TRY(cpu_alloc::alloc(CpuAlloc::Auto, pages, kHostPage));
  host.alloc = allocation.kind;
  return Cache(host, reinterpret_cast<uint64_t>(allocation.ptr), pages / size, pages / size, ty);
}

Cache::Cache(Cache&& other) noexcept
    : device_(std::move(other.device_)),
      ptr_(other.ptr_),
      len_(other.len_),
      cap_(other.cap_),
      ty_(other.ty_),
      owned_(std::exchange(other.owned_, false)) {}

Cache& Cache::operator=(Cache&& other) noexcept {
  if (this != &other) {
    // Frees the old memory before its address is overwritten. The self-assignment test matters
    // here: without it this would free the very memory the cache goes on to describe.
    release();
    device_ = std::move(other.device_);
    ptr_ = other.ptr_;
    len_ = other.len_;
    cap_ = other.cap_;
    ty_ = other.ty_;
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

Cache Cache::truncated(uint64_t new_len) && {
  if (new_len > len_) base::panic(fmt::format("Cache::truncated failed: new len {} > old len {}", new_len, len_));
  // Only the length shrinks; the capacity must stay, as release passes the full allocated size to
  // the host allocator.
  len_ = new_len;
  return std::move(*this);
}

void Cache::forget() noexcept { owned_ = false; }

void Cache::release() noexcept {
  // Clears the flag before freeing, so a second call does nothing.
  if (!std::exchange(owned_, false)) return;
  if (const HostRef* host = device_.host()) {
    if (cap_ == 0) return;
    // A broken invariant here (an unrecorded kind) cannot stop a destructor: it is reported
    // and the memory stays taken.
    try {
      cpu_alloc::dealloc(host->alloc, reinterpret_cast<void*>(ptr_), cap_ * element_size(ty_), kHostPage);
    } catch (const base::Panic& panic) {
      VL_ERROR(kCacheTarget, "{}", panic.message());
    }
    return;
  }
  if (const NpuCore* core = device_.core()) {
    // The core's allocator finds the block by address alone. A destructor cannot return an error,
    // so a failure is only logged.
    base::Result<uint64_t, device_runtime::DeviceError> freed = (*core)->allocator().free(ptr_);
    if (!freed) {
      VL_ERROR(kCacheTarget, "NPU deallocation failed: {:?}", base::dbg(freed.error()));
    }
  }
}

}  // namespace sprinter
