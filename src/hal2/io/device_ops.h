// The operations on device files that differ between a tree of the kernel driver and an
// emulated stand-in (device_file.h). DeviceTree::at picks the tree's table once, from its
// marker, and every file opened on the tree keeps it: opens, ioctls and transfers take their
// entries and never ask which kind of tree they are on.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/async/task.h"
#include "base/result.h"
#include "hal2/hal_error.h"
#include "hal2/io/device_file.h"
#include "hal2/io/op_batch.h"

namespace hal2 {

class MessageReplies;

struct DeviceOps {
  // Left out of the open flags of every file of the tree: on an emulated tree truncation
  // (which would empty the DRAM file), O_DIRECT and O_NONBLOCK (which its FIFOs would honour
  // by failing a full write).
  int dropped_open_flags = 0;
  // The ioctl entry point of the tree's driver: the kernel's, or the emulator library's
  // ("libvelmora-npu-emu.so", loaded by name on first use; Loading when it does not load).
  base::Result<IoctlFn, LoadingError> (*driver_ioctl)() = nullptr;
  // Accepts an opened descriptor as a file of the tree, or gives why its open failed: the
  // files of a real tree must be character devices.
  base::Result<void, HalError> (*accept_opened)(int fd, const std::filesystem::path& path) = nullptr;
  // The ops of a scattered transfer, segment i from (`read`) or to device address i, as
  // many entries as there are both: one driver command, or on an emulated tree (which takes
  // no driver commands) one positioned transfer per entry, hard-linked in order.
  OpBatch (*scattered)(const DeviceFile& file, IoBuffer buffer, std::span<const uint64_t> device_addresses,
                       bool read) = nullptr;
  // The replies to the messages of device `name` whose IPC file is `ipc`: none on a real
  // card; on an emulated one they come on the device's ".done" FIFO (message_replies.h).
  base::async::Task<base::Result<std::shared_ptr<MessageReplies>, HalError>> (*open_replies)(
      DeviceTree tree, std::string name, const DeviceFile& ipc) = nullptr;
};

}  // namespace hal2
