/*
 * Gives out windows of elements over a shared storage, and locks on them. A buffer is a storage
 * pointer with a start and a length, so copies and slices alias the same memory and are locked
 * together through the storage. The try_ methods test what waiting could not change, such as a
 * read-only storage, then ask the storage for a token; the permit lives as long as that token. For
 * a transfer, a lock turns the front of its window into an I/O buffer that co-owns a lock, so the
 * bytes stay locked while the I/O buffer holds on to it.
 */
#include "sprinter/buffer/buffer.h"

#include <sys/uio.h>

#include "base/arith.h"
#include "base/debug.h"

namespace sprinter {

namespace {

// Sizes of fresh buffers are whole units of this many bytes.
constexpr uint64_t kBufferUnit = 256;

LockError in_use() { return lock_error::InUse{}; }
LockError read_only() { return AccessError(access_error::ReadOnly{}); }

}  // namespace

Buffer::Buffer(std::shared_ptr<Storage> storage, uint64_t start, uint64_t len)
    : storage_(std::move(storage)), start_(start), len_(len) {
  // Compares by subtraction because start_ + len_ could wrap around; the first test keeps the
  // difference from going below zero. With 64 elements, start 60 and length 8, 8 > 4 panics, while
  // start 64 with length 0 is a valid empty window.
  if (start_ > storage_->len() || len_ > storage_->len() - start_) {
    base::panic(fmt::format("a window [{}, +{}) outside a storage of {} elements", start_, len_, storage_->len()));
  }
}

Buffer::Buffer(std::shared_ptr<Storage> storage) : storage_(std::move(storage)), start_(0), len_(storage_->len()) {}

base::Result<Buffer, AllocError> Buffer::allocate(BufferElementType ty, uint64_t len, const Device& device) {
  const uint64_t size = element_size(ty);
  const std::optional<uint64_t> bytes = base::checked_mul(len, size);
  const std::optional<uint64_t> units = bytes ? base::checked_add(*bytes, kBufferUnit - 1) : std::nullopt;
  if (!units) {
    const std::string_view place = device.is_npu() ? kNpuDram : kHostMemory;
    return base::unexpected(AllocError(alloc_error::OutOfMemory{OutOfMemoryError{place, len, size, {}, {}}}));
  }
  // Rounds the bytes up to whole units and turns them back into elements: 100 elements of 4 bytes
  // are 400 bytes, which become 512 bytes and so 128 elements. The addition above is checked, so a
  // length near the top of the range ends as OutOfMemory and not as a tiny buffer.
  const uint64_t count = *units / kBufferUnit * kBufferUnit / size;
  base::Result<DeviceRef, NpuError> where = DeviceRef::resolve(device);
  if (!where) return base::unexpected(AllocError::from(std::move(where).error()));
  std::shared_ptr<Storage> storage = Storage::create(VL_TRY(Cache::allocate(ty, count, *where)));
  // The host cache hands back whole pages, so the 128 elements of the example arrive as 1024; this
  // brings the storage's length back to the rounded count.
  storage->truncate(count);
  return Buffer(std::move(storage));
}

base::Result<Buffer, FromVecError> Buffer::from_vec(BufferElementType ty, std::vector<std::byte> bytes) {
  return Buffer(VL_TRY(Storage::from_vec(ty, 0, std::move(bytes))));
}

Buffer Buffer::from_byte_vec(std::vector<std::byte> bytes) { return Buffer(Storage::from_byte_vec(std::move(bytes))); }

Buffer Buffer::slice(uint64_t begin, uint64_t end) const {
  if (begin > end) base::panic(fmt::format("slice index starts at {} but ends at {}", begin, end));
  if (end > len_) base::panic(fmt::format("range end index {} out of range for slice of length {}", end, len_));
  // The bounds are relative to this window, not to the storage: slice(4, 8) of a window that
  // starts at 16 starts at 20 and has 4 elements.
  return Buffer(storage_, start_ + begin, end - begin);
}

base::Result<BufferReadLock, LockError> Buffer::try_read() const {
  base::Result<LockToken, StorageInUse> token = storage_->try_read();
  if (!token) return base::unexpected(in_use());
  return BufferReadLock(*this, std::move(*token));
}

base::Result<BufferWriteLock, LockError> Buffer::try_write(Storage::Counted counted) const {
  // Tested before the lock, so a read-only storage answers ReadOnly even while somebody holds it.
  if (!storage_->writable()) return base::unexpected(read_only());
  base::Result<LockToken, StorageInUse> token = storage_->try_write(counted);
  if (!token) return base::unexpected(in_use());
  return BufferWriteLock(*this, std::move(*token));
}

base::Result<HostView, LockError> Buffer::try_read_host() const {
  if (!storage_->device_ref().host())
    return base::unexpected(LockError(AccessError(access_error::NonCpuBuffer{device()})));
  base::Result<LockToken, StorageInUse> token = storage_->try_read();
  if (!token) return base::unexpected(in_use());
  return HostView({reinterpret_cast<std::byte*>(address()), size_in_bytes()}, false, std::move(*token));
}

base::Result<HostView, LockError> Buffer::try_write_host() const {
  if (!storage_->writable()) return base::unexpected(read_only());
  if (!storage_->device_ref().host())
    return base::unexpected(LockError(AccessError(access_error::NonCpuBuffer{device()})));
  base::Result<LockToken, StorageInUse> token = storage_->try_write();
  if (!token) return base::unexpected(in_use());
  return HostView({reinterpret_cast<std::byte*>(address()), size_in_bytes()}, true, std::move(*token));
}

bool debug_fmt(base::DebugWriter& writer, const Buffer& buffer) {
  return writer.record("Buffer")
      .field("storage", [&](base::DebugWriter& w) { return debug_fmt(w, *buffer.storage_); })
      .field("start", [&](base::DebugWriter& w) { return base::render_debug(w, buffer.start_); })
      .field("len", [&](base::DebugWriter& w) { return base::render_debug(w, buffer.len_); })
      .finish();
}

BufferReadLock BufferReadLock::clone() const { return BufferReadLock(buffer_, token_.clone()); }

BufferReadLock BufferReadLock::take() {
  BufferReadLock taken(std::move(buffer_), std::move(token_));
  // The move above emptied buffer_'s storage pointer, which the accessors dereference. It is
  // therefore set again from the taken lock, at the same start and with length 0, a window that
  // passes the constructor's bounds check.
  buffer_ = Buffer(taken.buffer_.storage(), taken.buffer_.start(), 0);
  return taken;
}

namespace {

// The host bytes a transfer may touch: the first n of the window.
iovec transfer_segment(const Buffer& buffer, uint64_t n, std::string_view lock, std::string_view verb) {
  if (!buffer.storage()->device_ref().host()) {
    base::panic(fmt::format("{}::to_iobuf needs a CPU device, not {}", lock, buffer.device()));
  }
  // The limit is the window, not the storage, so a transfer cannot reach elements outside the
  // slice that was locked.
  if (n > buffer.size_in_bytes()) {
    base::panic(fmt::format("{}::to_iobuf can {} at most {:#x} bytes, given {:#x} bytes instead", lock, verb,
                            buffer.size_in_bytes(), n));
  }
  return iovec{reinterpret_cast<void*>(buffer.address()), n};
}

}  // namespace

hal2::IoBuffer BufferReadLock::to_iobuf(uint64_t n) const {
  const iovec segment = transfer_segment(buffer_, n, "BufferReadLock", "write");
  // The I/O buffer owns a clone with its own permit, so this lock may be dropped while the
  // transfer still reads.
  return hal2::IoBuffer({segment}, {n}, std::make_shared<BufferReadLock>(clone()));
}

hal2::IoBuffer BufferWriteLock::to_iobuf(const std::shared_ptr<BufferWriteLock>& lock, uint64_t n) {
  const iovec segment = transfer_segment(lock->buffer_, n, "BufferWriteLock", "read");
  // A write lock has no clone, so the I/O buffer shares the caller's lock object; the storage
  // stays write-locked until both have let go.
  return hal2::IoBuffer({segment}, {n}, lock);
}

bool debug_fmt(base::DebugWriter& writer, const BufferReadLock& lock) {
  // Without a precision the text shows neither bytes nor sum. A lock's debug form is thus the
  // compact text, unlike the record that a buffer gives.
  return writer.write(display_text("BufferReadLock", lock.buffer_, std::nullopt));
}

bool debug_fmt(base::DebugWriter& writer, const BufferWriteLock& lock) {
  return writer.write(display_text("BufferWriteLock", lock.buffer_, std::nullopt));
}

std::span<std::byte> HostView::mutable_bytes() const {
  if (!writable_) base::panic("a read view of a buffer cannot be written");
  return bytes_;
}

namespace buffer_detail {

std::string debug_text(const Buffer& buffer) { return base::debug_string(buffer); }
std::string debug_text(const BufferReadLock& lock) { return base::debug_string(lock); }
std::string debug_text(const BufferWriteLock& lock) { return base::debug_string(lock); }

}  // namespace buffer_detail

}  // namespace sprinter
