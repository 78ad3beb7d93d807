// Opening and closing device files through the ring, and the builders of transfers on
// them. The builders only prepare ops; nothing reaches the kernel before the batch is
// submitted.
//
// Every device file opens read-write with truncation and close-on-exec, plus the caller's
// extra flags without their access-mode bits: O_CLOEXEC | O_TRUNC | O_RDWR | (extra & ~3),
// less the flags that the tree's operations leave out (device_ops.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/async/task.h"
#include "base/result.h"
#include "hal2/hal_error.h"
#include "hal2/io/device_file.h"
#include "hal2/io/op_batch.h"

namespace hal2 {

class DeviceFileDriver {
 public:
  // A positioned transfer moves at most this many bytes (the kernel's limit for one read or
  // write) and this many segments; a larger one becomes several ops, hard-linked in order.
  static constexpr uint64_t kMaxOpBytes = 0x7fff'f000;
  static constexpr size_t kMaxOpSegments = 1024;

  // The open flags of a device file of `tree` given the caller's extra flags.
  static int open_flags(const DeviceTree& tree, int32_t extra);

  // Opens `path` of `tree` through the current thread's ring. Fails with HalError::Io of the
  // failure's kind and the message "Failed to open \"<path>\": <OS error>" (also for a file
  // of a real tree that is no character device, and Loading when the emulator library of
  // an emulated tree does not load).
  static base::async::Task<base::Result<DeviceFile, HalError>> open(DeviceTree tree, std::filesystem::path path,
                                                                    int32_t flags);
  // The paths opened together, their results in the same order; a file that opened is
  // closed again when its result is dropped.
  static base::async::Task<std::vector<base::Result<DeviceFile, HalError>>> open_all(
      DeviceTree tree, std::vector<std::filesystem::path> paths, int32_t flags);
  // The same open as a blocking system call, for callers that do not await.
  static base::Result<DeviceFile, HalError> open_sync(const DeviceTree& tree, const std::filesystem::path& path,
                                                      int32_t flags);
  // Waits until no operation holds the file any more, then closes it through the ring.
  static base::async::Task<base::Result<void, HalError>> close(DeviceFile file);
  // The files closed together once none is held; their results in the same order.
  static base::async::Task<std::vector<base::Result<void, HalError>>> close_all(std::vector<DeviceFile> files);

  // A positioned transfer of kind Read or Write, as read_at and write_at make it.
  static OpBatch transfer_at(const DeviceFile& file, IoBuffer buffer, uint64_t offset, TransferKind kind);
  // A read of every segment's whole capacity from file offset `offset` onwards.
  static OpBatch read_at(const DeviceFile& file, IoBuffer buffer, uint64_t offset);
  // A write of every segment's length at file offset `offset` onwards.
  static OpBatch write_at(const DeviceFile& file, IoBuffer buffer, uint64_t offset);
  // One scattered driver command: segment i from or to device address i (as many entries as
  // there are both). An emulated tree takes no driver commands: there, one positioned
  // transfer per entry, hard-linked in order (DeviceOps::scattered).
  static OpBatch read_scattered(const DeviceFile& file, IoBuffer buffer, std::span<const uint64_t> device_addresses);
  static OpBatch write_scattered(const DeviceFile& file, IoBuffer buffer, std::span<const uint64_t> device_addresses);
};

}  // namespace hal2
