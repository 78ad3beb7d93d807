/*
 * Ties a block of memory to a lock that its aliases share, grants read and write tokens on it, and
 * gives the memory back once. The vector factories settle on an address and go through create,
 * while with_device makes an alias that copies the fields and shares proxy and lock. That lock
 * holds the semaphore, the write counter and the alias count by which the destructor decides who
 * releases. Locks of ended storages pass through a small per-thread reserve to new ones.
 */
#include "sprinter/buffer/storage.h"

#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "base/async/task.h"
#include "base/debug.h"

namespace sprinter {

namespace {

// The locks of ended storages that nothing held any more, kept by the thread that ended them
// for the next storages it makes: a lock is two allocations (its semaphore's core and itself),
// and every run makes storages for its inputs and outputs. A kept lock is as a new one: every
// permit free, nobody waiting, not closed, one alias.
class SpareLocks {
 public:
  SpareLocks() = default;
  SpareLocks(const SpareLocks&) = delete;
  SpareLocks& operator=(const SpareLocks&) = delete;
  ~SpareLocks();

  std::shared_ptr<Storage::Lock> take() {
    if (count_ == 0) return std::make_shared<Storage::Lock>();
    return std::move(kept_[--count_]);
  }

  void keep(std::shared_ptr<Storage::Lock>& lock) {
    // A use count above 1 means something else still refers to this lock, so it can't be handed to
    // an unrelated storage.
    if (count_ == kept_.size() || lock.use_count() != 1) return;
    const base::async::Semaphore& semaphore = lock->semaphore;
    // Tokens may outlive the storage they were taken on; one still out shows up here as missing
    // permits.
    if (semaphore.is_closed() || semaphore.available_permits() != kLockPermits) return;
    // The ending storage has brought the count down to 0. The write count is left as it is, so a
    // reused lock need not start from 0.
    lock->aliases.store(1, std::memory_order_relaxed);
    kept_[count_++] = std::move(lock);
  }

 private:
  std::array<std::shared_ptr<Storage::Lock>, 8> kept_;
  size_t count_ = 0;
};

// Storages that end after their thread's spares (in the destructors that run at a thread's or
// the process's end) keep nothing.
thread_local constinit bool t_spares_gone = false;
thread_local SpareLocks t_spares;

// The flag has no destructor of its own, so it can still be read once t_spares is gone.
SpareLocks::~SpareLocks() { t_spares_gone = true; }

std::shared_ptr<Storage::Lock> new_lock() {
  return t_spares_gone ? std::make_shared<Storage::Lock>() : t_spares.take();
}

}  // namespace

bool Proxy::render(base::DebugWriter& writer) const {
  return writer.write(fmt::format("*{} as dyn Proxy", static_cast<const void*>(this)));
}

// The excess is computed from vec_, which is declared first and so already holds the contents; the
// parameter has been moved from by then. Capacity 16 with size 10 gives an excess of 6, and a
// shift counts as part of the size.
VecDeallocator::VecDeallocator(std::vector<std::byte> vec, uint64_t shift)
    : vec_(std::move(vec)), shift_(shift), excess_cap_(vec_.capacity() - vec_.size()) {}

VecDeallocator::VecDeallocator(std::span<const std::byte> bytes)
    : copy_(static_cast<std::byte*>(::operator new[](bytes.size(), std::align_val_t{kHostPage}))),
      shift_(0),
      excess_cap_(0) {
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(copy_.get(), bytes.data(), bytes.size());
}

// Memory from the aligned operator new[] must go back through the delete that takes the same
// alignment, which the default deleter would not do.
void VecDeallocator::PageFree::operator()(std::byte* bytes) const noexcept {
  ::operator delete[](bytes, std::align_val_t{kHostPage});
}

void VecDeallocator::release(Cache cache) {
  // The vector or the copy frees the memory below, so the cache must give up its claim first.
  cache.forget();
  // Swapping with a temporary frees the block at once; clear() would keep the capacity.
  std::vector<std::byte>().swap(vec_);
  copy_.reset();
}

std::string VecDeallocator::describe() const {
  std::string text = "Vec";
  if (shift_ != 0) text += fmt::format(" shift={}", shift_);
  if (excess_cap_ != 0) text += fmt::format(" excess={}", excess_cap_);
  return text;
}

bool VecDeallocator::render(base::DebugWriter& writer) const {
  base::RecordBuilder record = writer.record("VecDeallocator");
  if (shift_ != 0) record.field("shift", [&](base::DebugWriter& w) { return base::render_debug(w, shift_); });
  return record.field("excess_cap", [&](base::DebugWriter& w) { return base::render_debug(w, excess_cap_); }).finish();
}

LockToken LockToken::clone() const {
  if (empty()) return LockToken();
  std::optional<base::async::Permits> more = permits_.try_clone();
  if (!more) base::panic("semaphore was unexpectedly closed, or there are too many read locks around");
  return LockToken(std::move(*more));
}

Storage::Storage(Private, Cache cache, bool writable, std::shared_ptr<Proxy> proxy)
    : ptr_(cache.ptr()),
      len_(cache.len()),
      cap_(cache.cap()),
      writable_(writable),
      ty_(cache.ty()),
      device_ref_(cache.device()),
      alloc_device_ref_(cache.device()),
      proxy_(std::move(proxy)),
      lock_(new_lock()) {
  // The storage owns the memory from here on; its end gives it back.
  cache.forget();
}

Storage::Storage(Private, const Storage& aliased, DeviceRef device_ref)
    : ptr_(aliased.ptr_),
      len_(aliased.len_),
      cap_(aliased.cap_),
      writable_(aliased.writable_),
      ty_(aliased.ty_),
      device_ref_(std::move(device_ref)),
      alloc_device_ref_(aliased.alloc_device_ref_),
      proxy_(aliased.proxy_),
      lock_(aliased.lock_) {
  // Relaxed is enough: the aliased storage holds a count of its own, so the total can't fall to 0
  // meanwhile.
  lock_->aliases.fetch_add(1, std::memory_order_relaxed);
}

Storage::~Storage() {
  // Rebuilt with the device reference the memory was allocated under, which in an alias differs
  // from device_ref_, and with the full capacity even after truncate.
  Cache cache(alloc_device_ref_, ptr_, len_, cap_, ty_);
  // fetch_sub returns the earlier value: of two aliases the first to end sees 2 and forgets, the
  // second sees 1 and releases. Acquire-release ordering makes the other aliases' earlier work
  // visible to the last one.
  if (lock_->aliases.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    // Another alias still uses the memory: the last one releases it.
    cache.forget();
    return;
  }
  if (proxy_) proxy_->release(std::move(cache));
  if (!t_spares_gone) t_spares.keep(lock_);
}

std::shared_ptr<Storage> Storage::create(Cache cache, bool writable, std::shared_ptr<Proxy> proxy) {
  return std::make_shared<Storage>(Private{}, std::move(cache), writable, std::move(proxy));
}

base::Result<std::shared_ptr<Storage>, FromVecError> Storage::from_vec(BufferElementType ty, uint8_t shift,
                                                                       std::vector<std::byte> bytes) {
  const uint64_t size = element_size(ty);
  const uint64_t length = bytes.size();
  if (length % size != 0) {
    return base::unexpected(FromVecError(from_vec_error::NonIntegralSize{BufferElementType::U8, length, ty}));
  }
  // An element size of 4 with shift 2 asks for 16-byte alignment.
  const uint64_t align = size << shift;
  const auto misalignment = [&] { return reinterpret_cast<uintptr_t>(bytes.data()) % align; };
  // Moves the contents up to the next aligned address when the spare capacity allows.
  const auto realign = [&]() -> uint64_t {
    // A result of 0 means either already aligned or too little room; the callers test the address
    // again to tell which.
    if (misalignment() == 0) return 0;
    const uint64_t pad = align - misalignment();
    if (length + pad > bytes.capacity()) return 0;
    // The new size fits the capacity, so the block stays where it is and the pad remains right.
    // Source and target can overlap, hence memmove.
    bytes.resize(length + pad);
    std::memmove(bytes.data() + pad, bytes.data(), length);
    return pad;
  };
  uint64_t pad = realign();
  if ((reinterpret_cast<uintptr_t>(bytes.data()) + pad) % align != 0) {
    // The pad is at most align - 1, so this capacity suffices wherever the new block lies. With 12
    // bytes and alignment 16, 27 bytes are reserved, enough for the largest pad of 15.
    bytes.reserve(length + align - 1);
    pad = realign();
    if ((reinterpret_cast<uintptr_t>(bytes.data()) + pad) % align != 0) {
      base::panic_assertion_failed("a grown vector aligns its contents");
    }
  }
  // Read before the vector is moved into its owner; moving a vector keeps its heap block, so the
  // address stays valid.
  const auto ptr = reinterpret_cast<uint64_t>(bytes.data()) + pad;
  const uint64_t count = length / size;
  auto owner = std::make_shared<VecDeallocator>(std::move(bytes), pad);
  return create(Cache(HostRef{}, ptr, count, count, ty), true, std::move(owner));
}

std::shared_ptr<Storage> Storage::from_byte_vec(std::vector<std::byte> bytes) {
  const uint64_t length = bytes.size();
  std::shared_ptr<VecDeallocator> owner;
  uint64_t ptr = reinterpret_cast<uint64_t>(bytes.data());
  // An empty vector whose data pointer is null also takes this branch, as 0 is a multiple of the
  // page size.
  if (ptr % kHostPage == 0) {
    owner = std::make_shared<VecDeallocator>(std::move(bytes), 0);
  } else {
    owner = std::make_shared<VecDeallocator>(std::span<const std::byte>(bytes));
    ptr = reinterpret_cast<uint64_t>(owner->copy());
  }
  return create(Cache(HostRef{}, ptr, length, length, BufferElementType::U8), true, std::move(owner));
}

base::Result<std::shared_ptr<Storage>, MoveError> Storage::with_device(std::shared_ptr<Storage> storage,
                                                                       const DeviceRef& target) {
  const DeviceRef& current = storage->device_ref_;
  if (current == target) return storage;
  if (!is_memory_unified_with(current, target))
    return base::unexpected(MoveError(move_error::CopyNeeded{current.device(), target.device()}));
  // The alias has its own length from here on but shares the lock, so a token taken through either
  // one excludes conflicting locks on both.
  return std::make_shared<Storage>(Private{}, *storage, target);
}

void Storage::truncate(uint64_t new_len) {
  if (new_len > len_) base::panic(fmt::format("Storage::truncated failed: new len {} > old len {}", new_len, len_));
  // Only the length shrinks; cap_ must keep describing the whole allocation for the destructor.
  len_ = new_len;
}

base::Result<LockToken, StorageInUse> Storage::try_take(uint64_t permits) {
  std::optional<base::async::Permits> taken = lock_->semaphore.try_acquire(permits);
  if (!taken) return base::unexpected(StorageInUse{});
  return LockToken(std::move(*taken));
}

base::Result<LockToken, StorageInUse> Storage::try_read() { return try_take(1); }

base::Result<LockToken, StorageInUse> Storage::try_write(Counted counted) {
  base::Result<LockToken, StorageInUse> token = try_take(kLockPermits);
  // Counted only after the permits are granted, so a failed attempt leaves the write count
  // unchanged.
  if (token && counted == Counted::Yes) note_write();
  return token;
}

base::async::Task<LockToken> Storage::take(std::shared_ptr<Storage> storage, uint64_t permits, Counted counted) {
  base::Result<base::async::Permits, base::async::AcquireError> taken =
      co_await storage->lock_->semaphore.acquire(permits);
  if (!taken) base::panic("semaphore was unexpectedly closed");
  if (counted == Counted::Yes) storage->note_write();
  co_return LockToken(std::move(*taken));
}

base::async::Task<LockToken> Storage::read(std::shared_ptr<Storage> storage) {
  return take(std::move(storage), 1, Counted::No);
}

base::async::Task<LockToken> Storage::write(std::shared_ptr<Storage> storage, Counted counted) {
  return take(std::move(storage), kLockPermits, counted);
}

uint64_t Storage::locks_held() const {
  const uint64_t held = kLockPermits - lock_->semaphore.available_permits();
  // Three readers leave three permits missing and give 3; a writer leaves all of them missing and
  // is reported as 1.
  return held == kLockPermits ? 1 : held;
}

bool debug_fmt(base::DebugWriter& writer, const Storage& storage) {
  base::RecordBuilder record = writer.record("Storage");
  record.field("ptr", [&](base::DebugWriter& w) { return w.write(fmt::format("{:#x}", storage.ptr_)); })
      .field("len", [&](base::DebugWriter& w) { return base::render_debug(w, storage.len_); })
      .field("cap", [&](base::DebugWriter& w) { return base::render_debug(w, storage.cap_); })
      .field("writable", [&](base::DebugWriter& w) { return base::render_debug(w, storage.writable_); })
      .field("ty", [&](base::DebugWriter& w) { return base::render_debug(w, storage.ty_); })
      .field("device_ref", [&](base::DebugWriter& w) { return base::render_debug(w, storage.device_ref_); });
  if (!(storage.alloc_device_ref_ == storage.device_ref_)) {
    record.field("alloc_device_ref",
                 [&](base::DebugWriter& w) { return base::render_debug(w, storage.alloc_device_ref_); });
  }
  if (storage.proxy_) record.field("proxy", [&](base::DebugWriter& w) { return storage.proxy_->render(w); });
  return record.finish();
}

}  // namespace sprinter
