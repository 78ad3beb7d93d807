/*
 * Copies the elements of one buffer to the front of another, across host memory and NPU cores. A
 * preflight settles refusals and decides which locks the copy must take itself; these are then
 * awaited in a fixed order, and the bytes move directly where a path exists. Two cores that are
 * not peers have none, so their copy goes through a temporary host buffer in two legs. Tokens
 * travel with the work: a device command takes them over, while a host move leaves them in the
 * caller's slots. There is also a variant that never waits, and blocking ones that allocate the
 * destination.
 */
#include "sprinter/buffer/copy.h"

#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "base/debug.h"
#include "base/event.h"
#include "sprinter/internal/span_task.h"
#include "sprinter/npu/core.h"

namespace sprinter {

namespace {

using base::async::Task;

constexpr const char* kCopyTarget = "velmora_sprinter::buffer::copy";

// What a device command holds until it has ended: the memory of both places and their locks.
struct InFlight {
  // The storages stand before the tokens because members are destroyed in reverse order: the
  // permits go back while the memory they guard is still held.
  std::shared_ptr<Storage> src;
  std::shared_ptr<Storage> dest;
  LockToken src_token;
  LockToken dest_token;
};

// The locks a copy needs that its caller does not hold, taken in the order of the storages'
// locks: every copy waits for a later lock only while holding earlier ones, so no two copies
// can wait for each other. A cancelled wait gives back what was taken.
Task<void> lock_both(const Buffer& src, bool read_src, LockToken& src_slot, const Buffer& dest, bool write_dest,
                     LockToken& dest_slot) {
  // std::less orders pointers to unrelated objects, which the plain operator does not promise. A
  // copy from A to B and one from B to A thus both begin with the same lock. If both sides share
  // one lock, preflight has already cleared read_src, so only the write is awaited.
  const bool src_first = std::less<const void*>()(&src.storage()->lock(), &dest.storage()->lock());
  if (read_src && src_first) src_slot = co_await Storage::read(src.storage());
  if (write_dest) dest_slot = co_await Storage::write(dest.storage());
  if (read_src && !src_first) src_slot = co_await Storage::read(src.storage());
}

}  // namespace

// The result is true when the copy is finished and false when there is no direct path; in that
// case nothing has moved and both slots still hold their tokens, so the caller can go on under the
// same locks. The sides and slots are taken by reference and must outlive the await.
Task<base::Result<bool, NpuError>> copy_between_devices(const CopySide& src, const CopySide& dest, uint64_t bytes,
                                                        LockToken& src_slot, LockToken& dest_slot) {
  const DeviceRef& from = src.storage->device_ref();
  const DeviceRef& to = dest.storage->device_ref();
  // An unbound device has no memory behind it, so the copy counts as done without moving a byte.
  if (from.unbound() || to.unbound()) co_return true;
  if (from.host() && to.host()) {
    // Both windows may lie in one storage and overlap, which memcpy does not allow.
    std::memmove(reinterpret_cast<void*>(dest.address), reinterpret_cast<const void*>(src.address), bytes);
    co_return true;
  }
  const NpuCore* from_core = from.core();
  const NpuCore* to_core = to.core();
  // This must come before the tokens are moved into the command's state, or the fallback through
  // host memory would run without its locks.
  if (from_core && to_core && !(*from_core)->is_peered_with(**to_core)) co_return false;
  auto held =
      std::make_shared<InFlight>(InFlight{src.storage, dest.storage, std::move(src_slot), std::move(dest_slot)});
  base::Result<void, NpuError> moved;
  if (from.host()) {
    moved = co_await (*to_core)->copy_from_host(dest.address, reinterpret_cast<const void*>(src.address), bytes,
                                                std::move(held));
  } else if (to.host()) {
    moved =
        co_await (*from_core)->copy_to_host(src.address, reinterpret_cast<void*>(dest.address), bytes, std::move(held));
  } else {
    // The source core issues a copy between cores; in the other two cases the command belongs to
    // the only core involved.
    moved = co_await (*from_core)->copy_to_device(**to_core, src.address, dest.address, bytes, std::move(held));
  }
  VL_CO_TRY(std::move(moved));
  co_return true;
}

namespace {

// What a copy settles before it takes any lock: its result when it ends there (a refusal, or
// the same buffer object on both sides), else which locks it takes itself.
struct Preflight {
  std::optional<base::Result<void, CopyError>> result;
  bool read_src = false;
  bool write_dest = false;
};

Preflight preflight(const Buffer& dest, HeldLock dest_held, const Buffer& src, HeldLock src_held) {
  const auto ends = [](base::Result<void, CopyError> result) { return Preflight{std::move(result)}; };
  // Comes before the test for the same object, so copying a read-only buffer onto itself is
  // refused too.
  if (!dest.storage()->writable()) return ends(base::unexpected(CopyError(copy_error::ReadOnlyDestination{})));
  // Compares the objects, not their windows: two equal buffers in different objects go through the
  // full checks and the move.
  if (&dest == &src) return ends({});
  if (dest.ty() != src.ty()) return ends(base::unexpected(CopyError(copy_error::TypeMismatch{src.ty(), dest.ty()})));
  if (dest.len() < src.len()) {
    return ends(base::unexpected(
        CopyError(copy_error::InsufficientCapacityInBytes{src.size_in_bytes(), dest.size_in_bytes()})));
  }
  // One lock serves both sides of a storage (and of its aliases, which share the lock).
  if (&dest.storage()->lock() == &src.storage()->lock()) {
    // Takes the stronger of the two holds as the hold on the shared lock, which needs the
    // enumerators to rise from NotHeld through ReadHeld to WriteHeld. A source that is read-locked
    // by the caller thus makes an unheld destination ReadHeld. The source is then marked as held,
    // so that the copy does not wait for a read behind its own write.
    dest_held = std::max(dest_held, src_held);
    src_held = HeldLock::ReadHeld;
  }
  // The copy would wait for a write lock that cannot come while the caller keeps its own read
  // lock.
  if (dest_held == HeldLock::ReadHeld) return ends(base::unexpected(CopyError(copy_error::WillDeadlock{})));
  return Preflight{std::nullopt, src_held == HeldLock::NotHeld, dest_held == HeldLock::NotHeld};
}

// The copy itself, inside the span of copy_from.
Task<base::Result<void, CopyError>> copy_body(const Buffer& dest, HeldLock dest_held, const Buffer& src,
                                              HeldLock src_held) {
  const Preflight checked = preflight(dest, dest_held, src, src_held);
  if (checked.result) co_return *checked.result;

  // A slot stays empty when the caller already holds that lock. The command then carries no permit
  // for that side, and the caller must keep its lock until the copy has ended.
  LockToken src_slot;
  LockToken dest_slot;
  co_await lock_both(src, checked.read_src, src_slot, dest, checked.write_dest, dest_slot);
  // The source sets the size. Copying 100 elements into a destination of 128 leaves the last 28 as
  // they were.
  const uint64_t bytes = src.size_in_bytes();
  // Named sides: see "Note: awaited temporaries" in base/async/task.h.
  const CopySide from{src.storage(), src.address()};
  const CopySide to{dest.storage(), dest.address()};
  base::Result<bool, NpuError> direct = co_await copy_between_devices(from, to, bytes, src_slot, dest_slot);
  if (!direct) co_return base::unexpected(CopyError(copy_error::Npu{std::move(direct).error()}));
  if (*direct) co_return base::Result<void, CopyError>();

  VL_WARN(kCopyTarget, "Copying from {} to {} requires a temporary CPU buffer", src, dest);
  // The allocation may be rounded up, but both legs move only the source's byte count.
  base::Result<Buffer, AllocError> temp = Buffer::allocate(src.ty(), src.len(), Device::host());
  if (!temp) {
    co_return base::unexpected(CopyError(copy_error::TempBufferAlloc{src.device(), dest.device(), temp.error()}));
  }
  const CopySide staging{temp->storage(), temp->address()};
  base::Result<LockToken, StorageInUse> temp_write = staging.storage->try_write();
  if (!temp_write) base::panic("a fresh temporary buffer is write-locked elsewhere");
  // This leg takes over the source's token, so the source may be free again before the second leg
  // starts. The destination's token waits in its slot until that leg.
  base::Result<bool, NpuError> first = co_await copy_between_devices(from, staging, bytes, src_slot, *temp_write);
  if (!first) co_return base::unexpected(CopyError(copy_error::Npu{std::move(first).error()}));
  // Only two unpeered cores yield false, and the staging side is host memory, so neither leg can
  // end here.
  if (!*first) base::panic(fmt::format("Copy from {} to CPU should be always possible", src.device()));
  // The first leg's command has ended and given the temporary buffer's write lock back.
  base::Result<LockToken, StorageInUse> temp_read = staging.storage->try_read();
  if (!temp_read) base::panic("a fresh temporary buffer is locked elsewhere");
  base::Result<bool, NpuError> second = co_await copy_between_devices(staging, to, bytes, *temp_read, dest_slot);
  if (!second) co_return base::unexpected(CopyError(copy_error::Npu{std::move(second).error()}));
  if (!*second) base::panic(fmt::format("Copy from CPU to {} should be always possible", dest.device()));
  co_return base::Result<void, CopyError>();
}

}  // namespace

Task<base::Result<void, CopyError>> copy_from(const Buffer& dest, HeldLock dest_held, const Buffer& src,
                                              HeldLock src_held) {
  base::log::Span span = detail::sprinter_span("copy_from", "Buffer::copy_from");
  if (span.is_enabled()) span.field("bytes", src.size_in_bytes());
  Task<base::Result<void, CopyError>> body = copy_body(dest, dest_held, src, src_held);
  co_return co_await detail::in_span(std::move(span), std::move(body));
}

Task<base::Result<void, CopyError>> copy_into(const BufferWriteLock& dest, const Buffer& src, HeldLock src_held) {
  base::log::Span span = detail::sprinter_span("copy_from", "BufferWriteLock::copy_from");
  // The caller's lock object covers the destination, so the copy takes no lock there; the object
  // must outlive the task.
  Task<base::Result<void, CopyError>> copy = copy_from(dest.buffer(), HeldLock::WriteHeld, src, src_held);
  co_return co_await detail::in_span(std::move(span), std::move(copy));
}

std::optional<base::Result<void, CopyError>> copy_into_now(const BufferWriteLock& dest, const Buffer& src,
                                                           HeldLock src_held) {
  const Buffer& to = dest.buffer();
  // An empty optional means that nothing was moved or logged, so the caller can fall back on the
  // waiting copy_into. It is returned for a side outside host memory and for a lock that is not
  // free at once.
  if (!to.storage()->device_ref().host() || !src.storage()->device_ref().host()) return std::nullopt;
  const Preflight checked = preflight(to, HeldLock::WriteHeld, src, src_held);
  // Declared before the span guards, so the permits are given back last, after the bytes have
  // moved and both spans are left.
  LockToken src_token;
  LockToken dest_token;
  if (!checked.result) {
    if (checked.read_src) {
      base::Result<LockToken, StorageInUse> token = src.storage()->try_read();
      if (!token) return std::nullopt;
      src_token = *std::move(token);
    }
    if (checked.write_dest) {
      base::Result<LockToken, StorageInUse> token = to.storage()->try_write();
      if (!token) return std::nullopt;
      dest_token = *std::move(token);
    }
  }
  // The spans of copy_into around copy_from, entered on this thread for the move.
  const base::log::Span outer = detail::sprinter_span("copy_from", "BufferWriteLock::copy_from");
  const base::log::SpanGuard in_outer = outer.enter();
  base::log::Span inner = detail::sprinter_span("copy_from", "Buffer::copy_from");
  if (inner.is_enabled()) inner.field("bytes", src.size_in_bytes());
  const base::log::SpanGuard in_inner = inner.enter();
  // A refusal is returned only here, inside the spans, so it leaves the same trace as a copy that
  // ran.
  if (checked.result) return *checked.result;
  std::memmove(reinterpret_cast<void*>(to.address()), reinterpret_cast<const void*>(src.address()),
               src.size_in_bytes());
  return base::Result<void, CopyError>();
}

base::Result<Buffer, TransferError> copy_to_device_blocking(const Buffer& src, const Device& device,
                                                            HeldLock src_held) {
  base::Result<Buffer, AllocError> allocated = Buffer::allocate(src.ty(), src.len(), device);
  if (!allocated) return base::unexpected(TransferError(transfer_error::Alloc{std::move(allocated).error()}));
  // The allocation rounds up to whole units, so the result is cut back to the source's length: 100
  // elements out of 128, for example.
  const Buffer copy = allocated->slice(0, src.len());
  base::Result<void, CopyError> copied =
      base::async::block_on(base::async::shared_runtime(), copy_from(copy, HeldLock::NotHeld, src, src_held));
  if (!copied) return base::unexpected(TransferError(transfer_error::Copy{std::move(copied).error()}));
  return copy;
}

base::Result<Buffer, TransferError> copy_to_host_blocking(const Buffer& src, CpuDevice host, HeldLock src_held) {
  // A source that is already in host memory is copied as well, so the result never shares its
  // storage.
  return copy_to_device_blocking(src, host, src_held);
}

}  // namespace sprinter
