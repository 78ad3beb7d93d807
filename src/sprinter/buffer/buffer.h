// Buffers: windows of elements on a shared Storage, the lock objects that pair a buffer with
// the permits they hold, and host views for direct byte access. Every lock operation here
// only tries: it never waits, and takes nothing on failure. (The copies of copy.h are the one
// place that waits for buffer locks.)
//
// Display ("{}", "{:.4}"): the compact form «<Buffer 16*f32 [..16)/64 @ cpu 0x7f0000001000>»,
// with, given a precision p, the first p bytes and the sum of all bytes of a host window that
// is not write-locked: «...; [01 02 03 04 ...] sum=0000000F>». Debug ("{:?}"): the record
// «Buffer { storage: Storage { .. }, start: 0, len: 16 }».
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_fwd.h"
#include "base/result.h"
#include "hal2/io_buffer.h"
#include "sprinter/buffer/element_type.h"
#include "sprinter/buffer/storage.h"
#include "sprinter/device/device.h"
#include "sprinter/errors/buffer_errors.h"

namespace npu_ir_common {
class IrBuffer;
}  // namespace npu_ir_common

namespace sprinter {

class BufferReadLock;
class BufferWriteLock;
class HostView;

class Buffer {
 public:
  // A window on the storage; a Panic when it does not lie inside the storage's length.
  Buffer(std::shared_ptr<Storage> storage, uint64_t start, uint64_t len);
  // The whole storage.
  explicit Buffer(std::shared_ptr<Storage> storage);

  // A fresh, zero-filled buffer with room for at least `len` elements on `device`: its length
  // is `len` rounded up to whole 256-byte units. An NPU device is resolved to its core.
  static base::Result<Buffer, AllocError> allocate(BufferElementType ty, uint64_t len, const Device& device);
  // A writable host buffer over the vector's bytes, never copied; NonIntegralSize when the
  // length is no multiple of the element size.
  static base::Result<Buffer, FromVecError> from_vec(BufferElementType ty, std::vector<std::byte> bytes);
  // A writable U8 host buffer over the bytes at a 4096-byte aligned address, never copied when
  // they sit there (otherwise copied once to an aligned allocation of their size); byte-sized
  // elements cannot fail.
  static Buffer from_byte_vec(std::vector<std::byte> bytes);
  // A read-only host buffer over the IR buffer's window, never copied: the storage holds the
  // IR buffer, so its memory block lives until the storage ends. The element size when the
  // window's length is no multiple of it (the IR buffer is let go).
  static base::Result<Buffer, uint64_t> from_ir_buffer(npu_ir_common::IrBuffer ir_buffer, BufferElementType ty);

  const std::shared_ptr<Storage>& storage() const noexcept { return storage_; }
  uint64_t start() const noexcept { return start_; }
  uint64_t len() const noexcept { return len_; }
  BufferElementType ty() const noexcept { return storage_->ty(); }
  uint64_t size_in_bytes() const noexcept { return len_ * element_size(ty()); }
  // The address of the window's first byte: a host address, or a DRAM address of a core.
  uint64_t address() const noexcept { return storage_->ptr() + start_ * element_size(ty()); }
  Device device() const { return storage_->device_ref().device(); }

  // The elements [begin, end) of the window; Panics "slice index starts at {} but ends at
  // {}" and "range end index {} out of range for slice of length {}".
  Buffer slice(uint64_t begin, uint64_t end) const;

  // InUse while a writer holds the storage or a copy waits for it.
  base::Result<BufferReadLock, LockError> try_read() const;
  // ReadOnly for a storage that is not writable (before anything else), InUse while any
  // lock is held. The lock counts as a write of the storage unless taken uncounted
  // (Storage::write_count).
  base::Result<BufferWriteLock, LockError> try_write(Storage::Counted counted = Storage::Counted::Yes) const;
  // As try_read, after NonCpuBuffer for a storage that is not in host memory.
  base::Result<HostView, LockError> try_read_host() const;
  // ReadOnly, then NonCpuBuffer, then InUse.
  base::Result<HostView, LockError> try_write_host() const;

  friend bool debug_fmt(base::DebugWriter& writer, const Buffer& buffer);

 private:
  std::shared_ptr<Storage> storage_;
  uint64_t start_;
  uint64_t len_;
};

// A buffer with a read lock on its storage; dropping it gives the permit back.
class BufferReadLock {
 public:
  BufferReadLock(Buffer buffer, LockToken token) : buffer_(std::move(buffer)), token_(std::move(token)) {}

  const Buffer& buffer() const noexcept { return buffer_; }
  // One more read lock on the same window, taken ahead of waiters.
  BufferReadLock clone() const;
  // The window and its permits moved into a new lock; this one is left with an empty window on
  // the same storage and no permits, so that dropping it releases nothing.
  BufferReadLock take();

  // The window's first n bytes for a transfer that reads them; the I/O buffer holds the
  // buffer and one more read permit. Panics "BufferReadLock::to_iobuf needs a CPU device, not
  // {}" and "BufferReadLock::to_iobuf can write at most {:#x} bytes, given {:#x} bytes instead".
  hal2::IoBuffer to_iobuf(uint64_t n) const;

  // An IR buffer over the window's bytes, never copied: its memory block holds this lock until
  // the last IR buffer over the block lets go. The block is read-only: a holder that writes
  // (IrBuffer::make_mut, set_len), even one that alone holds the block, writes a copy, never
  // the locked bytes. The storage's device when it is not in host memory; the lock is released
  // at once.
  base::Result<npu_ir_common::IrBuffer, Device> into_ir_buffer() &&;

  friend bool debug_fmt(base::DebugWriter& writer, const BufferReadLock& lock);

 private:
  // The token goes first: its permits go back while the buffer still holds the storage.
  Buffer buffer_;
  LockToken token_;
};

// A buffer with the write lock on its storage.
class BufferWriteLock {
 public:
  BufferWriteLock(Buffer buffer, LockToken token) : buffer_(std::move(buffer)), token_(std::move(token)) {}

  const Buffer& buffer() const noexcept { return buffer_; }

  // The window's first n bytes for a transfer that fills them; the I/O buffer shares the
  // lock. Panics "BufferWriteLock::to_iobuf needs a CPU device, not {}" and
  // "BufferWriteLock::to_iobuf can read at most {:#x} bytes, given {:#x} bytes instead".
  static hal2::IoBuffer to_iobuf(const std::shared_ptr<BufferWriteLock>& lock, uint64_t n);

  friend bool debug_fmt(base::DebugWriter& writer, const BufferWriteLock& lock);

 private:
  Buffer buffer_;
  LockToken token_;
};

// Direct access to the bytes of a host window under a lock.
class HostView {
 public:
  HostView(std::span<std::byte> bytes, bool writable, LockToken token)
      : bytes_(bytes), writable_(writable), token_(std::move(token)) {}

  std::span<const std::byte> bytes() const noexcept { return bytes_; }
  // The bytes of a write view; a Panic on a read view.
  std::span<std::byte> mutable_bytes() const;

 private:
  std::span<std::byte> bytes_;
  bool writable_;
  LockToken token_;
};

// The compact display of a buffer under the name of what holds it ("Buffer",
// "BufferReadLock", "BufferWriteLock"), with the first `precision` bytes and the sum when
// given.
std::string display_text(std::string_view name, const Buffer& buffer, std::optional<size_t> precision);

namespace buffer_detail {

std::string debug_text(const Buffer& buffer);
std::string debug_text(const BufferReadLock& lock);
std::string debug_text(const BufferWriteLock& lock);

inline std::string display(const Buffer& buffer, std::optional<size_t> precision) {
  return display_text("Buffer", buffer, precision);
}
inline std::string display(const BufferReadLock& lock, std::optional<size_t> precision) {
  return display_text("BufferReadLock", lock.buffer(), precision);
}
inline std::string display(const BufferWriteLock& lock, std::optional<size_t> precision) {
  return display_text("BufferWriteLock", lock.buffer(), precision);
}

// "{}" and "{:.N}" for the compact display, "{:?}" for the debug form.
template <class T>
struct CompactFormatter {
  std::optional<size_t> precision;
  bool debug = false;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '.') {
      size_t value = 0;
      while (++it != ctx.end() && *it >= '0' && *it <= '9') value = value * 10 + static_cast<size_t>(*it - '0');
      precision = value;
    }
    if (it != ctx.end() && *it == '?') debug = (++it, true);
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format spec for a buffer");
    return it;
  }

  auto format(const T& value, fmt::format_context& ctx) const {
    const std::string text = debug ? debug_text(value) : display(value, precision);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

}  // namespace buffer_detail

}  // namespace sprinter

template <>
struct fmt::formatter<sprinter::Buffer> : sprinter::buffer_detail::CompactFormatter<sprinter::Buffer> {};
template <>
struct fmt::formatter<sprinter::BufferReadLock> : sprinter::buffer_detail::CompactFormatter<sprinter::BufferReadLock> {
};
template <>
struct fmt::formatter<sprinter::BufferWriteLock>
    : sprinter::buffer_detail::CompactFormatter<sprinter::BufferWriteLock> {};
