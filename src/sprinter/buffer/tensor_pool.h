// A pool of equally sized buffers: each buffer it hands out gives its memory back to the
// pool when its storage ends, and the next take reuses the oldest returned memory. A pool
// never keeps more allocations than it had buffers alive at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/debug_fwd.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_kind.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/buffer/buffer_source.h"
#include "sprinter/buffer/cache.h"
#include "sprinter/buffer/element_type.h"
#include "sprinter/device/device.h"
#include "sprinter/errors/buffer_errors.h"

namespace npu_ir_common {
struct TensorLike;
}  // namespace npu_ir_common

namespace sprinter {

// The buffer element type of an IR element kind; none for the kinds without one (8-bit floats
// and the 4-, 5- and 9-bit integers).
std::optional<BufferElementType> buffer_element_type(npu_ir_common::ElementKind kind);

class TensorPool final : public BufferSource {
 public:
  // Buffers of `len` elements, each allocated with `len` rounded up to whole 256-byte units;
  // a Panic "Buffer::pool_with_capacity failed: len {:#x} > {:#x}" when that rounding overflows.
  TensorPool(BufferElementType ty, uint64_t len, Device device);
  // The pool for tensors of the tensor's element type and shape (its volume in elements) on
  // `device`; null for the element types that have no buffer form (8-bit floats and the 4-,
  // 5- and 9-bit integers). The shape's error when its volume does not fit 64 bits.
  static base::Result<std::shared_ptr<TensorPool>, base::Report> for_tensor(const npu_ir_common::TensorLike& tensor,
                                                                            Device device);
  TensorPool(const TensorPool&) = delete;
  TensorPool& operator=(const TensorPool&) = delete;

  // A writable buffer of `len` elements on the pool's device: returned memory when there is
  // some, else a new allocation (an NPU device is resolved to its core at each one).
  base::Result<Buffer, AllocError> take() const override;

  BufferElementType ty() const noexcept { return ty_; }
  uint64_t len() const noexcept { return len_; }
  uint64_t cap() const noexcept { return cap_; }
  const Device& device() const noexcept { return device_; }

  // TensorPool { ty: F32, len: 15, cap: 64, device: Device::cpu() }
  friend bool debug_fmt(base::DebugWriter& writer, const TensorPool& pool);

  // The memory given back, oldest first; it lives as long as the pool. The oldest waits in
  // `first` when it came back to an empty pool, handed over without the mutex (a runner of one
  // worker takes and gives back one buffer a call); the later ones wait in `caches`.
  struct Returns {
    enum : uint8_t { kEmpty, kBusy, kFull };
    std::atomic<uint8_t> first_state{kEmpty};
    std::optional<Cache> first;
    std::atomic<size_t> queued{0};  // caches.size(), written under the mutex
    std::mutex mutex;
    std::deque<Cache> caches;

    void give_back(Cache cache);
    std::optional<Cache> take();
  };

 private:
  BufferElementType ty_;
  uint64_t len_;
  uint64_t cap_;
  Device device_;
  std::shared_ptr<Returns> returns_;
  // The owner of every buffer the pool hands out, which gives the memory back to `returns_`.
  std::shared_ptr<Proxy> owner_;
};

}  // namespace sprinter
