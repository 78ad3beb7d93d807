/*
 * Defines the two DeviceOps tables, one for the kernel driver and one for the emulator, and the
 * functions they point to. Opening a file uses the table's ioctl lookup, flag mask and acceptance
 * check, and a scattered transfer goes through its scattered entry. The kernel table packs all
 * entries into one driver command, while the emulated one goes back to DeviceFileDriver for
 * ordinary reads and writes. The emulated table also opens the FIFO from which MessageReplies
 * reads its records.
 */
#include "hal2/io/device_ops.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "base/debug.h"
#include "hal2/io/device_file_driver.h"
#include "hal2/io/message_replies.h"

namespace hal2 {

namespace {

namespace fs = std::filesystem;
using base::async::Task;
using RepliesResult = base::Result<std::shared_ptr<MessageReplies>, HalError>;

base::Result<IoctlFn, LoadingError> kernel_driver_ioctl() { return &kernel_ioctl; }

base::Result<void, HalError> accept_character_device(int fd, const fs::path& path) {
  struct stat status{};
  // Asks about the open descriptor and not the path, so the answer concerns the very file that was
  // opened. A failing fstat gives the same error, and the descriptor stays the caller's to close.
  if (::fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode)) {
    return base::unexpected(
        HalError(base::IoError(base::IoErrorKind::InvalidInput,
                               fmt::format("Failed to open {:?}: not a character device", base::dbg(path.string())))));
  }
  return {};
}

OpBatch driver_command(const DeviceFile& file, IoBuffer buffer, std::span<const uint64_t> device_addresses, bool read) {
  // Surplus segments or addresses are ignored: 3 segments with 2 addresses make 2 entries.
  const size_t count = std::min(buffer.segments().size(), device_addresses.size());
  std::vector<TransferTriple> triples;
  triples.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const iovec segment = buffer.segments()[i];
    const auto host = reinterpret_cast<uint64_t>(segment.iov_base);
    // A triple is source, destination, length. A read of 4096 bytes from device address 0x1000
    // into host address h gives {0x1000, h, 4096}; the write gives {h, 0x1000, 4096}.
    triples.push_back(read ? TransferTriple{device_addresses[i], host, segment.iov_len}
                           : TransferTriple{host, device_addresses[i], segment.iov_len});
  }
  io_uring_sqe entry{};
  entry.opcode = IORING_OP_URING_CMD;
  entry.fd = file.fd();
  entry.cmd_op = read ? 0 : 1;
  entry.addr3 = triples.size();
  // The command carries only the address of the triples. Moving the vector into the op below keeps
  // its heap array in place, so the address stays valid for as long as the op lives.
  entry.__pad2[0] = reinterpret_cast<uint64_t>(triples.data());
  return OpBatch(std::make_unique<TransferOp>(entry, read ? TransferKind::CommandRead : TransferKind::CommandWrite,
                                              std::move(buffer), file.hold(), std::move(triples), 0));
}

// Succeeds with a null pointer, so success alone does not mean that there is an object to ask for
// replies.
Task<RepliesResult> no_replies(DeviceTree, std::string, const DeviceFile&) {
  co_return std::shared_ptr<MessageReplies>();
}

// The ioctl entry point of the emulator library, loaded by name on first use.
base::Result<IoctlFn, LoadingError> emulator_ioctl() {
  static std::mutex mutex;
  static IoctlFn loaded = nullptr;
  const std::lock_guard lock(mutex);
  // Only success is remembered. After a failed load the next call tries again, and the lock keeps
  // two threads from loading at once.
  if (loaded != nullptr) return loaded;
  void* library = ::dlopen("libvelmora-npu-emu.so", RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return base::unexpected(last_dlopen_error());
  void* symbol = ::dlsym(library, "velmora_emu_ioctl");
  if (symbol == nullptr) return base::unexpected(last_dlsym_error());
  // The library handle is never closed, because this pointer leads into the library for the rest
  // of the process.
  loaded = reinterpret_cast<IoctlFn>(symbol);
  return loaded;
}

// The emulator's files are regular files and FIFOs.
base::Result<void, HalError> accept_emulated_file(int, const fs::path&) { return {}; }

OpBatch positioned_per_entry(const DeviceFile& file, IoBuffer buffer, std::span<const uint64_t> device_addresses,
                             bool read) {
  const size_t count = std::min(buffer.segments().size(), device_addresses.size());
  // Shared by the views below, so the memory stays until the last of their ops is gone.
  auto whole = std::make_shared<IoBuffer>(std::move(buffer));
  // A transfer of no entries is still one op, as the driver command is: a batch without ops
  // cannot be submitted.
  if (count == 0) {
    return DeviceFileDriver::transfer_at(file, IoBuffer({}, {}, whole), 0,
                                         read ? TransferKind::Read : TransferKind::Write);
  }
  OpBatch batch;
  for (size_t i = 0; i < count; ++i) {
    // The device address serves as the file offset. Segments of 4096 and 512 bytes for addresses
    // 0x1000 and 0x8000 become transfers at offsets 0x1000 and 0x8000. An entry above the per-op
    // limits is split further by transfer_at.
    const iovec segment = whole->segments()[i];
    IoBuffer view({segment}, {segment.iov_len}, whole);
    batch = OpBatch::chain(std::move(batch),
                           DeviceFileDriver::transfer_at(file, std::move(view), device_addresses[i],
                                                         read ? TransferKind::Read : TransferKind::Write));
  }
  return batch;
}

// The card writes a record for each message that asked for a reply into "<name>.done".
Task<RepliesResult> replies_on_done_fifo(DeviceTree tree, std::string name, const DeviceFile& ipc) {
  const fs::path done_path = tree.path(name + ".done");
  // The read-write open matters for a FIFO: on Linux it does not wait for a peer, and since this
  // descriptor is itself a writer, reads wait for data instead of reporting end of file.
  base::Result<DeviceFile, HalError> done = co_await DeviceFileDriver::open(tree, done_path, 0);
  if (!done) co_return base::unexpected(std::move(done).error());
  co_return MessageReplies::open(ipc, std::move(*done));
}

}  // namespace

constinit const DeviceOps kKernelDeviceOps{
    .dropped_open_flags = 0,
    .driver_ioctl = kernel_driver_ioctl,
    .accept_opened = accept_character_device,
    .scattered = driver_command,
    .open_replies = no_replies,
};

// The mask also removes flags that the caller asked for: extra flags of O_DIRECT leave just
// O_CLOEXEC | O_RDWR.
constinit const DeviceOps kEmulatedDeviceOps{
    .dropped_open_flags = O_TRUNC | O_DIRECT | O_NONBLOCK,
    .driver_ioctl = emulator_ioctl,
    .accept_opened = accept_emulated_file,
    .scattered = positioned_per_entry,
    .open_replies = replies_on_done_fifo,
};

}  // namespace hal2
