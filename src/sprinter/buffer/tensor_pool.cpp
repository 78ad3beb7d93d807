/*
 * Recycles memory between buffers of one element type and length. A take looks for returned memory
 * first and allocates only when it finds none; the storage it creates carries the pool's shared
 * owner, whose release puts the memory back for a later take. Threads meet in one shared state, a
 * slot claimed through an atomic flag and a queue under a mutex.
 */
#include "sprinter/buffer/tensor_pool.h"

#include <array>
#include <optional>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "sprinter/buffer/storage.h"

namespace sprinter {

namespace {

// The owner of a pooled buffer's memory: hands it back to its pool, or, when the pool is
// gone, releases it.
class TensorPoolProxy final : public Proxy {
 public:
  explicit TensorPoolProxy(const std::shared_ptr<TensorPool::Returns>& returns) : returns_(returns) {}

  void release(Cache cache) override {
    // Holding the locked pointer keeps the shared state alive through give_back, even if another
    // thread destroys the pool meanwhile.
    const std::shared_ptr<TensorPool::Returns> returns = returns_.lock();
    if (!returns) return;
    returns->give_back(std::move(cache));
  }
  std::string describe() const override {
    return fmt::format("tensor pool {}", static_cast<const void*>(returns_.lock().get()));
  }
  bool render(base::DebugWriter& writer) const override { return writer.write("TensorPoolProxy"); }

 private:
  std::weak_ptr<TensorPool::Returns> returns_;
};

constexpr uint64_t kUnit = 256;

// The buffer element type of each IR element kind; none for the kinds without one.
struct PooledForm {
  npu_ir_common::ElementKind kind;
  std::optional<BufferElementType> ty;
};

// Looked up by position, so each row must stand at its kind's numeric value. Kinds may share a
// buffer type: RawInt8 and Int8 both give I8.
constexpr auto kPooledForms = [] {
  using K = npu_ir_common::ElementKind;
  using T = BufferElementType;
  constexpr std::nullopt_t none = std::nullopt;
  return std::array<PooledForm, npu_ir_common::kElementKindCount>{{
      {K::Float32, T::F32},  {K::Bfloat16, T::BF16}, {K::Float16, T::F16},  {K::Float8e4m3, none},
      {K::Float8e5m2, none}, {K::Float64, T::F64},   {K::Bool, T::Bool},    {K::RawInt4, none},
      {K::RawInt5, none},    {K::RawInt8, T::I8},    {K::RawInt9, none},    {K::RawUint8, T::U8},
      {K::RawInt16, T::I16}, {K::RawInt32, T::I32},  {K::RawInt64, T::I64}, {K::Uint8, T::U8},
      {K::Int8, T::I8},      {K::Int32, T::I32},     {K::Int4, none},       {K::Int4Decoded, none},
      {K::DoubleInt4, none},
  }};
}();
static_assert(base::reflect::in_kind_order<npu_ir_common::ElementKind>(kPooledForms));

}  // namespace

std::optional<BufferElementType> buffer_element_type(npu_ir_common::ElementKind kind) {
  return kPooledForms[static_cast<uint8_t>(kind)].ty;
}

// `returns_` must stay declared before `owner_`: members are initialised in declaration order, and
// the owner is built from it.
TensorPool::TensorPool(BufferElementType ty, uint64_t len, Device device)
    : ty_(ty),
      len_(len),
      device_(device),
      returns_(std::make_shared<Returns>()),
      owner_(std::make_shared<TensorPoolProxy>(returns_)) {
  const uint64_t size = element_size(ty);
  // The capacity wraps, and falls below the length, only when the byte size overflows.
  const uint64_t bytes = base::wrapping_mul(len, size);
  // 15 F32 elements are 60 bytes; 60 + 255 = 315 holds one whole unit of 256 bytes, and 256 / 4
  // gives a capacity of 64.
  cap_ = base::wrapping_add(bytes, kUnit - 1) / kUnit * kUnit / size;
  // 2^61 F64 elements would be 2^64 bytes, which wrap to 0 and leave a capacity of 0.
  if (cap_ < len_) base::panic(fmt::format("Buffer::pool_with_capacity failed: len {:#x} > {:#x}", len_, cap_));
}

base::Result<std::shared_ptr<TensorPool>, base::Report> TensorPool::for_tensor(const npu_ir_common::TensorLike& tensor,
                                                                               Device device) {
  const std::optional<BufferElementType> ty = buffer_element_type(tensor.element_type.kind());
  // Tested before the volume, so a type without a buffer form gives null, never a shape error.
  if (!ty) return nullptr;
  return std::make_shared<TensorPool>(*ty, VL_TRY(tensor.shape.volume()), device);
}

void TensorPool::Returns::give_back(Cache cache) {
  uint8_t empty = kEmpty;
  // The slot is filled only when nothing is seen queued, or newer memory would be taken ahead of
  // older. kBusy gives one thread sole use of `first`; the release store of kFull then shows the
  // moved cache to the taker that acquires it.
  if (queued.load(std::memory_order_acquire) == 0 &&
      first_state.compare_exchange_strong(empty, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
    first.emplace(std::move(cache));
    first_state.store(kFull, std::memory_order_release);
    return;
  }
  const std::lock_guard lock(mutex);
  caches.push_back(std::move(cache));
  queued.store(caches.size(), std::memory_order_release);
}

std::optional<Cache> TensorPool::Returns::take() {
  std::optional<Cache> cache;
  uint8_t full = kFull;
  // A slot still being filled (kBusy) fails this exchange just as an empty one does; the call
  // moves on to the queue without waiting.
  if (first_state.compare_exchange_strong(full, kBusy, std::memory_order_acquire, std::memory_order_relaxed)) {
    cache.emplace(std::move(*first));
    first.reset();
    first_state.store(kEmpty, std::memory_order_release);
    return cache;
  }
  if (queued.load(std::memory_order_acquire) == 0) return cache;
  const std::lock_guard lock(mutex);
  if (!caches.empty()) {
    cache.emplace(std::move(caches.front()));
    caches.pop_front();
    queued.store(caches.size(), std::memory_order_release);
  }
  return cache;
}

base::Result<Buffer, AllocError> TensorPool::take() const {
  std::optional<Cache> cache = returns_->take();
  if (!cache) {
    base::Result<DeviceRef, NpuError> where = DeviceRef::resolve(device_);
    if (!where) return base::unexpected(AllocError::from(std::move(where).error()));
    // Allocates the rounded capacity but keeps `len_` elements in view; reused memory skips both
    // this and the device lookup.
    cache.emplace(VL_TRY(Cache::allocate(ty_, cap_, *where)).truncated(len_));
  }
  return Buffer(Storage::create(std::move(*cache), true, owner_));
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
