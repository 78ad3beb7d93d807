// The one copy of the sprinter: between two buffers wherever they live (host memory, a
// core's DRAM, an unbound NPU device), through the direct copy between two places, or, when
// no direct path exists (NPU cores that are not peers, one core to itself), through a
// temporary host buffer.
//
// Locks: the copy takes the locks its caller does not hold, waiting for them: a read lock on
// the source's storage and the write lock on the destination's. It takes both in one fixed
// order (of the storages' locks), so that two copies that cross (A to B and B to A) never
// hold one lock each while waiting for the other. A device command holds the memory it reads
// or writes and the locks on it until it has ended, also when the copy is abandoned; when a
// copy completes, it holds no lock any more.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/async/task.h"
#include "base/reflect.h"
#include "base/result.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/buffer/storage.h"
#include "sprinter/errors/buffer_errors.h"
#include "sprinter/errors/npu_error.h"

namespace sprinter {

// What the caller of a copy already holds on one of its buffers.
VL_ENUM_CLASS(HeldLock, uint8_t, NotHeld, ReadHeld, WriteHeld)

// A byte address in a storage's memory.
struct CopySide {
  std::shared_ptr<Storage> storage;
  uint64_t address = 0;
};

// Moves `bytes` from one place to the other directly: true when they were moved or nothing
// had to move (an unbound side), false when no direct path exists (nothing moved, no command
// sent). Host to host is one memory move (overlapping ranges allowed); host to a core, a core
// to the host and a core to a peer core one device command each, which takes the tokens of
// both slots with it (they are empty afterwards).
base::async::Task<base::Result<bool, NpuError>> copy_between_devices(const CopySide& src, const CopySide& dest,
                                                                     uint64_t bytes, LockToken& src_slot,
                                                                     LockToken& dest_slot);

// Copies the source's elements into the first elements of the destination (a longer
// destination keeps its tail). In order: ReadOnlyDestination; success without anything
// taken when both are the same buffer object; TypeMismatch; InsufficientCapacityInBytes;
// WillDeadlock when the destination's storage is read-locked by the caller (also through the
// source, when both share a storage); then the locks, the move, and the NPU error of a
// failed command as Npu. Logs at WARN "Copying from {} to {} requires a temporary CPU buffer"
// when it stages; TempBufferAlloc when the temporary buffer cannot be had. Runs in the
// telemetry span "copy_from" (`name` "Buffer::copy_from", `bytes` the source's byte count).
base::async::Task<base::Result<void, CopyError>> copy_from(const Buffer& dest, HeldLock dest_held, const Buffer& src,
                                                           HeldLock src_held);

// copy_from into a buffer its caller holds write-locked, in the telemetry span "copy_from"
// (`name` "BufferWriteLock::copy_from").
base::async::Task<base::Result<void, CopyError>> copy_into(const BufferWriteLock& dest, const Buffer& src,
                                                           HeldLock src_held);

// copy_into without waiting, when it can be done at once: a copy between host buffers whose
// locks are free (or that fails before taking them), with the same spans and result. None,
// having taken nothing and opened no span, when it would have to wait or reach a device.
std::optional<base::Result<void, CopyError>> copy_into_now(const BufferWriteLock& dest, const Buffer& src,
                                                           HeldLock src_held);

// A new buffer of exactly the source's type and length on `device` (a host, or an NPU's core),
// filled from the source; blocks the calling thread, which must not run tasks. `src_held` is the
// lock its caller holds on the source: the copy reads under that lock rather than wait for one
// of its own.
base::Result<Buffer, TransferError> copy_to_device_blocking(const Buffer& src, const Device& device,
                                                            HeldLock src_held = HeldLock::NotHeld);
// copy_to_device_blocking to the host `host`.
base::Result<Buffer, TransferError> copy_to_host_blocking(const Buffer& src, CpuDevice host = {},
                                                          HeldLock src_held = HeldLock::NotHeld);

}  // namespace sprinter
