// The errors of sprinter buffers: allocation (AllocError), copies (CopyError), locks
// (LockError with AccessError), allocation followed by a copy (TransferError), moving a
// buffer to another device (MoveError) and taking over a host vector (FromVecError). Each
// variant's message is written beside it in its error's `display` (buffer_errors.cpp).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "base/reflect.h"
#include "sprinter/buffer/element_type.h"
#include "sprinter/device/device.h"
#include "sprinter/errors/npu_error.h"
#include "sprinter/errors/out_of_memory.h"

namespace sprinter {

namespace alloc_error {
struct OutOfMemory {
  OutOfMemoryError error;
};
VL_TUPLE_RECORD(OutOfMemory, "OutOfMemory", error)

struct CacheTypeMismatch {
  BufferElementType expected = BufferElementType::U8;
  BufferElementType actual = BufferElementType::U8;
};
VL_RECORD(CacheTypeMismatch, "CacheTypeMismatch", expected, actual)

struct HugePageDisabled {};
VL_RECORD(HugePageDisabled, "HugePageDisabled")

struct Mmap {
  std::shared_ptr<const base::IoError> error;
};
VL_TUPLE_RECORD(Mmap, "Mmap", error)

struct Npu {
  NpuError error;
};
VL_TUPLE_RECORD(Npu, "Npu", error)
}  // namespace alloc_error

class AllocError : public std::variant<alloc_error::OutOfMemory, alloc_error::CacheTypeMismatch,
                                       alloc_error::HugePageDisabled, alloc_error::Mmap, alloc_error::Npu> {
 public:
  using variant::variant;
  // The out-of-memory case of an NPU error keeps its record; the others are wrapped.
  static AllocError from(NpuError error);
  friend fmt::appender format_display(fmt::appender out, const AllocError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};
// OutOfMemory: the record; Npu: the NPU error and its causes.
std::vector<std::string> error_causes(const AllocError& error);

namespace copy_error {
struct MockDeviceCopyError {};
VL_RECORD(MockDeviceCopyError, "MockDeviceCopyError")

struct TypeMismatch {
  BufferElementType src = BufferElementType::U8;
  BufferElementType dest = BufferElementType::U8;
};
VL_RECORD(TypeMismatch, "TypeMismatch", src, dest)

struct LengthMismatch {
  uint64_t src = 0;
  uint64_t dest = 0;
};
VL_RECORD(LengthMismatch, "LengthMismatch", src, dest)

struct InsufficientCapacityInBytes {
  uint64_t required = 0;
  uint64_t actual = 0;
};
VL_RECORD(InsufficientCapacityInBytes, "InsufficientCapacityInBytes", required, actual)

struct ReadOnlyDestination {};
VL_RECORD(ReadOnlyDestination, "ReadOnlyDestination")

struct WillDeadlock {};
VL_RECORD(WillDeadlock, "WillDeadlock")

struct TempBufferAlloc {
  Device src;
  Device dest;
  AllocError cause;
};
VL_RECORD(TempBufferAlloc, "TempBufferAlloc", src, dest, cause)

struct Npu {
  NpuError error;
};
VL_TUPLE_RECORD(Npu, "Npu", error)
}  // namespace copy_error

class CopyError
    : public std::variant<copy_error::MockDeviceCopyError, copy_error::TypeMismatch, copy_error::LengthMismatch,
                          copy_error::InsufficientCapacityInBytes, copy_error::ReadOnlyDestination,
                          copy_error::WillDeadlock, copy_error::TempBufferAlloc, copy_error::Npu> {
 public:
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const CopyError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};
// Npu: the NPU error's own causes; the others none.
std::vector<std::string> error_causes(const CopyError& error);

namespace access_error {
struct ReadOnly {};
VL_RECORD(ReadOnly, "ReadOnly")

struct NonCpuBuffer {
  Device device;
};
VL_TUPLE_RECORD(NonCpuBuffer, "NonCpuBuffer", device)

struct TypeMismatch {
  BufferElementType expected = BufferElementType::U8;
  BufferElementType actual = BufferElementType::U8;
};
VL_RECORD(TypeMismatch, "TypeMismatch", expected, actual)
}  // namespace access_error

class AccessError
    : public std::variant<access_error::ReadOnly, access_error::NonCpuBuffer, access_error::TypeMismatch> {
 public:
  using variant::variant;
  friend bool operator==(const AccessError&, const AccessError&) = default;
  friend fmt::appender format_display(fmt::appender out, const AccessError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};

namespace lock_error {
struct Access {
  AccessError error;
  friend bool operator==(const Access&, const Access&) = default;
};
VL_TUPLE_RECORD(Access, "Access", error)

struct InUse {
  friend bool operator==(const InUse&, const InUse&) = default;
};
VL_RECORD(InUse, "InUse")
}  // namespace lock_error

class LockError : public std::variant<lock_error::Access, lock_error::InUse> {
 public:
  using variant::variant;
  LockError(AccessError error) : variant(lock_error::Access{std::move(error)}) {}  // NOLINT: the conversion
  friend bool operator==(const LockError&, const LockError&) = default;
  friend fmt::appender format_display(fmt::appender out, const LockError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};

// A storage's lock could not be taken without waiting.
struct StorageInUse {
  friend bool operator==(const StorageInUse&, const StorageInUse&) = default;
};
VL_RECORD(StorageInUse, "StorageInUse")

namespace transfer_error {
struct Alloc {
  AllocError error;
};
VL_TUPLE_RECORD(Alloc, "Alloc", error)

struct Copy {
  CopyError error;
};
VL_TUPLE_RECORD(Copy, "Copy", error)
}  // namespace transfer_error

class TransferError : public std::variant<transfer_error::Alloc, transfer_error::Copy> {
 public:
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const TransferError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};

namespace move_error {
struct CopyNeeded {
  Device src;
  Device dest;
};
VL_RECORD(CopyNeeded, "CopyNeeded", src, dest)

struct Npu {
  NpuError error;
};
VL_TUPLE_RECORD(Npu, "Npu", error)
}  // namespace move_error

class MoveError : public std::variant<move_error::CopyNeeded, move_error::Npu> {
 public:
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const MoveError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};

namespace from_vec_error {
struct Misaligned {
  BufferElementType src = BufferElementType::U8;
  BufferElementType dest = BufferElementType::U8;
  friend bool operator==(const Misaligned&, const Misaligned&) = default;
};
VL_RECORD(Misaligned, "Misaligned", src, dest)

struct NonIntegralSize {
  BufferElementType src = BufferElementType::U8;
  uint64_t src_len = 0;
  BufferElementType dest = BufferElementType::U8;
  friend bool operator==(const NonIntegralSize&, const NonIntegralSize&) = default;
};
VL_RECORD(NonIntegralSize, "NonIntegralSize", src, src_len, dest)
}  // namespace from_vec_error

class FromVecError : public std::variant<from_vec_error::Misaligned, from_vec_error::NonIntegralSize> {
 public:
  using variant::variant;
  friend bool operator==(const FromVecError&, const FromVecError&) = default;
  friend fmt::appender format_display(fmt::appender out, const FromVecError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};

}  // namespace sprinter
