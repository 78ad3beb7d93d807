#include "sprinter/buffer/tensor_pool.h"

#include "base/arith.h"
#include "base/debug.h"
#include "sprinter/buffer/storage.h"

namespace sprinter {

namespace {

// The owner of a pooled buffer's memory: hands it back to its pool, or, when the pool is
// gone, releases it.
class TensorPoolProxy final : public Proxy {
 public:
  explicit TensorPoolProxy(const std::shared_ptr<TensorPool::Returns>& returns) : returns_(returns) {}

  void release(Cache cache) override {
    const std::shared_ptr<TensorPool::Returns> returns = returns_.lock();
    if (!returns) return;
    const std::lock_guard lock(returns->mutex);
    returns->caches.push_back(std::move(cache));
  }
  std::string describe() const override {
    return fmt::format("tensor pool {}", static_cast<const void*>(returns_.lock().get()));
  }
  bool render(base::DebugWriter& writer) const override { return writer.write("TensorPoolProxy"); }

 private:
  std::weak_ptr<TensorPool::Returns> returns_;
};

constexpr uint64_t kUnit = 256;

}  // namespace

TensorPool::TensorPool(BufferElementType ty, uint64_t len, Device device)
    : ty_(ty), len_(len), device_(device), returns_(std::make_shared<Returns>()) {
  const uint64_t size = element_size(ty);
  // The capacity wraps, and falls below the length, only when the byte size overflows.
  const uint64_t bytes = base::wrapping_mul(len, size);
  cap_ = base::wrapping_add(bytes, kUnit - 1) / kUnit * kUnit / size;
  if (cap_ < len_) base::panic(fmt::format("Buffer::pool_with_capacity failed: len {:#x} > {:#x}", len_, cap_));
}

base::Result<Buffer, AllocError> TensorPool::take() const {
  std::optional<Cache> cache;
  {
    const std::lock_guard lock(returns_->mutex);
    if (!returns_->caches.empty()) {
      cache.emplace(std::move(returns_->caches.front()));
      returns_->caches.pop_front();
    }
  }
  if (!cache) {
    base::Result<DeviceRef, NpuError> where = DeviceRef::resolve(device_);
    if (!where) return base::unexpected(AllocError::from(std::move(where).error()));
    cache.emplace(VL_TRY(Cache::allocate(ty_, cap_, *where)).truncated(len_));
  }
  return Buffer(Storage::create(std::move(*cache), true, std::make_shared<TensorPoolProxy>(returns_)));
}

bool debug_fmt(base::DebugWriter& writer, const TensorPool& pool) {
  return writer.record("TensorPool")
      .field("ty", [&](base::DebugWriter& w) { return base::render_debug(w, pool.ty_); })
      .field("len", [&](base::DebugWriter& w) { return base::render_debug(w, pool.len_); })
      .field("cap", [&](base::DebugWriter& w) { return base::render_debug(w, pool.cap_); })
      .field("device", [&](base::DebugWriter& w) { return base::render_debug(w, pool.device_); })
      .finish();
}

}  // namespace sprinter
