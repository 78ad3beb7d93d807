// One owned allocation of buffer memory: `len` elements in use of `cap` allocated, at `ptr`
// (a host address or an address in a core's DRAM). Move-only: dropping it returns the memory
// to its allocator, unless its owner took it back first (forget).
#pragma once

#include <cstdint>

#include "base/result.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/buffer/element_type.h"
#include "sprinter/errors/buffer_errors.h"

namespace sprinter {

class Cache {
 public:
  Cache(DeviceRef device, uint64_t ptr, uint64_t len, uint64_t cap, BufferElementType ty)
      : device_(std::move(device)), ptr_(ptr), len_(len), cap_(cap), ty_(ty) {}

  // At least `n` elements of `ty`:
  // - host: whole 4096-byte pages aligned to 4096, zero-filled (len and cap count them all),
  //   from the host allocator under Auto (the kind used is recorded); 0 elements allocate
  //   nothing;
  // - an NPU core: `n` elements of its DRAM;
  // - an unbound NPU device: nothing (len and cap 0).
  // OutOfMemory with the element count as the request when the byte size overflows.
  static base::Result<Cache, AllocError> allocate(BufferElementType ty, uint64_t n, const DeviceRef& device);

  Cache(Cache&& other) noexcept;
  Cache& operator=(Cache&& other) noexcept;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache() { release(); }

  // The cache with `len` set to `new_len`; a Panic "Cache::truncated failed: new len {} > old
  // len {}" beyond the current length.
  Cache truncated(uint64_t new_len) &&;

  // Leaves the memory to whoever took it over: the cache owns nothing afterwards.
  void forget() noexcept;

  const DeviceRef& device() const noexcept { return device_; }
  uint64_t ptr() const noexcept { return ptr_; }
  uint64_t len() const noexcept { return len_; }
  uint64_t cap() const noexcept { return cap_; }
  BufferElementType ty() const noexcept { return ty_; }

 private:
  void release() noexcept;

  DeviceRef device_;
  uint64_t ptr_;
  uint64_t len_;
  uint64_t cap_;
  BufferElementType ty_;
  bool owned_ = true;
};

// 4096: the page of host buffers, their alignment and the unit of their allocations.
inline constexpr uint64_t kHostPage = 4096;

}  // namespace sprinter
