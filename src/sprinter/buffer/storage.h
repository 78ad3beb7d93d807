// The block of memory that buffers share: a Cache wrapped with its device reference, its
// writability, its outside owner (a Proxy, when the sprinter did not allocate it) and its
// lock. The lock is one counting semaphore with 4294967295 permits whose waiters are served in
// order: a reader holds one permit, a writer all of them. Aliases (the same memory used
// through another device reference) share the lock, and the last alias to go releases the
// memory: to its allocator, or to its owner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async/semaphore.h"
#include "base/debug_fwd.h"
#include "base/result.h"
#include "sprinter/buffer/cache.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/buffer/element_type.h"
#include "sprinter/errors/buffer_errors.h"

namespace sprinter {

// An outside owner of a storage's memory, usable from any thread.
class Proxy {
 public:
  virtual ~Proxy() = default;
  // Takes the memory of the ended storage back.
  virtual void release(Cache cache) = 0;
  // The short text that buffer displays show after ", from ".
  virtual std::string describe() const = 0;
  // The owner's rendering; "*" with its address and " as dyn Proxy" for an owner without one.
  virtual bool render(base::DebugWriter& writer) const;
};

// The owner of a storage made over a host byte vector: frees the vector, or the page-aligned
// copy of its bytes that the storage uses in its place.
class VecDeallocator final : public Proxy {
 public:
  // `shift`: the bytes the contents were moved up inside the vector to align them.
  VecDeallocator(std::vector<std::byte> vec, uint64_t shift);
  // The owner of a copy of the bytes on a kHostPage boundary, of exactly their size: nothing
  // shifted, no capacity in excess.
  explicit VecDeallocator(std::span<const std::byte> bytes);
  std::byte* copy() const noexcept { return copy_.get(); }

  void release(Cache cache) override;
  // "Vec", then " shift={}" and " excess={}" when not 0.
  std::string describe() const override;
  // VecDeallocator { shift: 2, excess_cap: 6 }, without `shift` when it is 0.
  bool render(base::DebugWriter& writer) const override;

 private:
  struct PageFree {
    void operator()(std::byte* bytes) const noexcept;
  };
  std::vector<std::byte> vec_;
  std::unique_ptr<std::byte[], PageFree> copy_;
  uint64_t shift_;
  uint64_t excess_cap_;
};

inline constexpr uint64_t kLockPermits = 4294967295;

class Storage;

// The permits a lock holds on a storage's lock: one (read) or all (write). They go back when
// it is dropped, to the lock the storage's aliases share, also after the storage itself has
// ended. An empty token stands for a lock its holder's caller already has.
class LockToken {
 public:
  LockToken() = default;

  bool empty() const noexcept { return permits_.count() == 0; }
  // As many permits again, ahead of waiters; an empty token from an empty token. A Panic
  // "semaphore was unexpectedly closed, or there are too many read locks around" when the
  // permits are not free.
  LockToken clone() const;

 private:
  friend class Storage;
  explicit LockToken(base::async::Permits permits) : permits_(std::move(permits)) {}

  base::async::Permits permits_;
};

class Storage {
  struct Private {};

 public:
  struct Lock {
    base::async::Semaphore semaphore{kLockPermits};
    std::atomic<uint32_t> aliases{1};
    std::atomic<uint64_t> writes{0};
  };
  // Whether a write lock counts as a write when it is granted: a holder that counts its own
  // writes (note_write) or changes nothing (a lock taken to see that nobody holds one) takes
  // it uncounted.
  enum class Counted : uint8_t { Yes, No };

  Storage(Private, Cache cache, bool writable, std::shared_ptr<Proxy> proxy);
  Storage(Private, const Storage& aliased, DeviceRef device_ref);
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  // The last alias releases the memory: to the owner when there is one, else to its
  // allocator.
  ~Storage();

  static std::shared_ptr<Storage> create(Cache cache, bool writable = true, std::shared_ptr<Proxy> proxy = nullptr);
  // A writable host storage over the vector's bytes, never copied: aligned to the element
  // size shifted left by `shift`, by moving the bytes up inside the vector's spare capacity,
  // or by growing it once by the alignment less one when there is too little. A length that
  // is no multiple of the element size is NonIntegralSize.
  static base::Result<std::shared_ptr<Storage>, FromVecError> from_vec(BufferElementType ty, uint8_t shift,
                                                                       std::vector<std::byte> bytes);
  // A writable U8 host storage over the bytes on a kHostPage boundary: the vector's own memory
  // when it lies there, else a copy of exactly its bytes. Its owner records no shift.
  static std::shared_ptr<Storage> from_byte_vec(std::vector<std::byte> bytes);
  // The storage itself when `target` is the same place, an alias when it reaches the same
  // memory (another host index with equal flags, a memory-unified core), else CopyNeeded.
  static base::Result<std::shared_ptr<Storage>, MoveError> with_device(std::shared_ptr<Storage> storage,
                                                                       const DeviceRef& target);

  // Shortens a storage nobody shares yet; a Panic "Storage::truncated failed: new len {} >
  // old len {}" beyond its length.
  void truncate(uint64_t new_len);

  uint64_t ptr() const noexcept { return ptr_; }
  uint64_t len() const noexcept { return len_; }
  uint64_t cap() const noexcept { return cap_; }
  bool writable() const noexcept { return writable_; }
  BufferElementType ty() const noexcept { return ty_; }
  const DeviceRef& device_ref() const noexcept { return device_ref_; }
  const DeviceRef& alloc_device_ref() const noexcept { return alloc_device_ref_; }
  const std::shared_ptr<Proxy>& proxy() const noexcept { return proxy_; }
  // Aliases share it: its identity is the identity of the memory.
  const Lock& lock() const noexcept { return *lock_; }
  // The locks held on the memory (through any alias): readers, or 1 for a writer.
  uint64_t locks_held() const;
  // The writes to the memory through any alias so far: every counted write lock granted and
  // every note_write. Whoever changes the bytes holds a write lock, so bytes that someone saw
  // when the count was c are still the same while it is c (or c + 1 after one's own counted
  // lock). A holder of an uncounted lock calls note_write before it changes anything.
  uint64_t write_count() const noexcept { return lock_->writes.load(std::memory_order_acquire); }
  void note_write() const noexcept { lock_->writes.fetch_add(1, std::memory_order_acq_rel); }

  // Without waiting, taking nothing on failure.
  base::Result<LockToken, StorageInUse> try_read();
  base::Result<LockToken, StorageInUse> try_write(Counted counted = Counted::Yes);
  // Waiting, in the lock's order; "semaphore was unexpectedly closed" as a Panic.
  static base::async::Task<LockToken> read(std::shared_ptr<Storage> storage);
  static base::async::Task<LockToken> write(std::shared_ptr<Storage> storage, Counted counted = Counted::Yes);

  // Storage { ptr: 0x.., len, cap, writable, ty, device_ref, [alloc_device_ref,] [proxy] }
  friend bool debug_fmt(base::DebugWriter& writer, const Storage& storage);

 private:
  base::Result<LockToken, StorageInUse> try_take(uint64_t permits);
  static base::async::Task<LockToken> take(std::shared_ptr<Storage> storage, uint64_t permits, Counted counted);

  uint64_t ptr_;
  uint64_t len_;
  uint64_t cap_;
  bool writable_;
  BufferElementType ty_;
  DeviceRef device_ref_;
  DeviceRef alloc_device_ref_;
  std::shared_ptr<Proxy> proxy_;
  std::shared_ptr<Lock> lock_;
};

}  // namespace sprinter
