/*
 * Turns opens, closes and positioned transfers on device files into io_uring requests. Opens and
 * closes travel as ValueOps through run_values, which submits them to the current thread's ring
 * and awaits the raw results, where a negative number is a negated errno. opened and adopt turn
 * such a result into a DeviceFile or an error, and the blocking open shares them. Transfers are
 * only built: positioned cuts a buffer into TransferOps that each hold the file, and close_all
 * waits for such holds to end before it takes the descriptor. Scattered transfers go to the tree's
 * DeviceOps table.
 */
#include "hal2/io/device_file_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "hal2/io/device_ops.h"

namespace hal2 {

namespace {

namespace fs = std::filesystem;
using base::async::Task;

constexpr const char* kDeviceFileDriverTarget = "velmora_hal::driver";
// The kernel reads the mode only when an open may create a file, for example when the caller's
// flags contain O_CREAT.
constexpr mode_t kMode = 0666;

// An op whose completion result goes back as it is. A descriptor that an open produced for
// a receiver that is gone is closed.
class ValueOp final : public RingOp {
 public:
  // The entry starts zeroed and is prepared afterwards, because an open's entry has to point at
  // the path string inside the finished op.
  ValueOp(std::string open_path, bool opens) : RingOp(io_uring_sqe{}), path(std::move(open_path)), opens_(opens) {}

  void complete(int32_t res) override {
    auto sent = std::move(*reply).send(res);
    // Only an open's result is a descriptor. With the receiver gone, a result of 12 from an open
    // is closed here, -2 is an error with nothing to close, and the 0 of a successful close must
    // not be taken for descriptor 0.
    if (!sent && opens_ && res >= 0) ::close(res);
  }

  const std::string path;  // the open's path, alive until its completion
  // Must be set before the op is submitted: complete dereferences it without a check.
  std::optional<base::async::OneshotSender<int32_t>> reply;

 private:
  bool opens_;
};

// Submits the ops as one block and gives their results in order.
Task<std::vector<int32_t>> run_values(std::vector<std::unique_ptr<ValueOp>> ops) {
  Ring& ring = Ring::require_current();
  std::vector<base::async::OneshotReceiver<int32_t>> receivers;
  std::vector<std::unique_ptr<RingOp>> submitted;
  for (std::unique_ptr<ValueOp>& op : ops) {
    auto [reply, receiver] = base::async::oneshot<int32_t>();
    // The reply goes in while the op is still a ValueOp in our hands; after the move below the
    // ring may complete it at any time following the submit.
    op->reply.emplace(std::move(reply));
    receivers.push_back(std::move(receiver));
    submitted.push_back(std::move(op));
  }
  ring.submit(submitted);
  std::vector<int32_t> results;
  // Completions may arrive in any order. Each op has its own channel, so awaiting them one after
  // another still puts result i beside op i.
  for (base::async::OneshotReceiver<int32_t>& receiver : receivers) {
    base::Result<int32_t, base::async::RecvError> res = co_await receiver.recv();
    // A kernel error arrives as a negative value, not as a failed receive. A failed receive means
    // that the op went away without completing.
    if (!res) base::panic("Failed to poll op: driver no longer exists");
    results.push_back(*res);
  }
  co_return results;
}

std::unique_ptr<ValueOp> open_op(const fs::path& path, int flags) {
  auto op = std::make_unique<ValueOp>(path.string(), true);
  // The entry stores a bare pointer, so it takes the op's own copy of the path and not the
  // caller's, which may be gone before the kernel reads it.
  io_uring_prep_openat(&op->entry(), AT_FDCWD, op->path.c_str(), flags, kMode);
  return op;
}

// Takes the positive errno. The error keeps the kind derived from it, so callers can still tell a
// missing file from a refused one, while the text adds the path.
HalError open_failure(const fs::path& path, int os_error) {
  return base::IoError(
      base::io_error_kind_of(os_error),
      fmt::format("Failed to open {:?}: {}", base::dbg(path.string()), base::IoError::from_os_error(os_error)));
}

// An opened descriptor as a device file of the tree.
base::Result<DeviceFile, HalError> adopt(const DeviceTree& tree, IoctlFn ioctl, int fd, const fs::path& path) {
  // The DeviceFile takes the descriptor before the check, so a refused file is given up with this
  // object on the early return.
  DeviceFile file(fd, path.string(), *tree.ops, ioctl);
  if (auto accepted = tree.ops->accept_opened(fd, path); !accepted)
    return base::unexpected(std::move(accepted).error());
  return file;
}

base::Result<DeviceFile, HalError> opened(const DeviceTree& tree, IoctlFn ioctl, int32_t res, const fs::path& path) {
  // Ring results and open_sync both arrive in this form: -2 becomes the failure for errno 2, and 0
  // or more is a descriptor.
  if (res < 0) return base::unexpected(open_failure(path, -res));
  return adopt(tree, ioctl, res, path);
}

std::unique_ptr<TransferOp> transfer_op(const DeviceFile& file, IoBuffer buffer, uint64_t offset, TransferKind kind,
                                        uint64_t bytes) {
  io_uring_sqe entry{};
  const bool read = kind != TransferKind::Write;
  if (buffer.segments().size() == 1) {
    void* address = buffer.segments()[0].iov_base;
    // The narrowing loses nothing for callers that keep to kMaxOpBytes, as positioned does:
    // 0x7ffff000 fits in 32 bits.
    const auto length = static_cast<unsigned>(bytes);
    if (read) {
      io_uring_prep_read(&entry, file.fd(), address, length, offset);
    } else {
      io_uring_prep_write(&entry, file.fd(), address, length, offset);
    }
  } else {
    // The entry keeps this pointer to the segment array, not a copy of it. The array must
    // therefore stay where it is when the buffer moves into the op, and live until the op
    // completes.
    const iovec* segments = buffer.segments().data();
    const auto count = static_cast<unsigned>(buffer.segments().size());
    if (read) {
      io_uring_prep_readv(&entry, file.fd(), segments, count, offset);
    } else {
      io_uring_prep_writev(&entry, file.fd(), segments, count, offset);
    }
  }
  // The op owns the buffer and a hold on the file, so the memory outlives the kernel's use of it
  // and close_all does not take the descriptor meanwhile.
  return std::make_unique<TransferOp>(entry, kind, std::move(buffer), file.hold(), std::vector<TransferTriple>{},
                                      bytes);
}

// A positioned transfer, split where it exceeds what one kernel read or write moves.
OpBatch positioned(const DeviceFile& file, IoBuffer buffer, uint64_t offset, TransferKind kind) {
  // Has to come before the total is taken, since a read is sized by capacity and a write by the
  // lengths already set.
  if (kind == TransferKind::Read) buffer.fill_to_capacity();
  const uint64_t total = buffer.total_length();
  // Both limits are inclusive. A buffer without segments also passes here and becomes one vectored
  // op of zero segments, so the batch is never empty.
  if (buffer.segments().size() <= DeviceFileDriver::kMaxOpSegments && total <= DeviceFileDriver::kMaxOpBytes) {
    return OpBatch(transfer_op(file, std::move(buffer), offset, kind, total));
  }
  // Every piece is a view of the whole, which lives until the last piece has completed.
  auto whole = std::make_shared<IoBuffer>(std::move(buffer));
  OpBatch batch;
  std::vector<iovec> piece;
  uint64_t piece_bytes = 0;
  uint64_t at = offset;
  // Turns the collected piece into one op at the running file offset, then advances that offset by
  // the piece's bytes. The piece is emptied here for the next round.
  const auto flush = [&] {
    if (piece.empty()) return;
    std::vector<size_t> capacities;
    for (const iovec& part : piece) capacities.push_back(part.iov_len);
    IoBuffer view(std::exchange(piece, std::vector<iovec>{}), std::move(capacities), whole);
    // Chaining behind the earlier ops keeps the pieces in file order.
    batch = OpBatch::chain(std::move(batch), OpBatch(transfer_op(file, std::move(view), at, kind, piece_bytes)));
    at += piece_bytes;
    piece_bytes = 0;
  };
  // One segment of 0x80000000 bytes at offset 0 becomes 0x7ffff000 bytes at 0 and 0x1000 bytes at
  // 0x7ffff000. With 2500 segments of 4096 bytes the segment limit cuts instead: 1024, 1024 and
  // 452 segments at offsets 0, 0x400000 and 0x800000.
  for (const iovec& segment : whole->segments()) {
    auto* address = static_cast<std::byte*>(segment.iov_base);
    uint64_t left = segment.iov_len;
    do {
      // Flushing before the part is measured guarantees room for at least one byte, so a segment
      // with bytes left always makes progress. The body runs once even for an empty segment, which
      // keeps its place in the list.
      if (piece.size() == DeviceFileDriver::kMaxOpSegments || piece_bytes == DeviceFileDriver::kMaxOpBytes) flush();
      const uint64_t part = std::min(left, DeviceFileDriver::kMaxOpBytes - piece_bytes);
      piece.push_back({address, part});
      piece_bytes += part;
      address += part;
      left -= part;
    } while (left > 0);
  }
  // The loop flushes only when a further part needs room, so the last piece is always still
  // pending here.
  flush();
  return batch;
}

}  // namespace

int DeviceFileDriver::open_flags(const DeviceTree& tree, int32_t extra) {
  // The caller's access bits are cleared because they do not combine: O_WRONLY (1) or-ed into
  // O_RDWR (2) would give 3. The tree's dropped flags are masked last, so they go whether they
  // came from the fixed set or from the caller.
  return (O_CLOEXEC | O_TRUNC | O_RDWR | (extra & ~3)) & ~tree.ops->dropped_open_flags;
}

Task<base::Result<DeviceFile, HalError>> DeviceFileDriver::open(DeviceTree tree, fs::path path, int32_t flags) {
  std::vector<fs::path> paths;
  paths.push_back(std::move(path));
  std::vector<base::Result<DeviceFile, HalError>> files = co_await open_all(std::move(tree), std::move(paths), flags);
  co_return std::move(files.front());
}

Task<std::vector<base::Result<DeviceFile, HalError>>> DeviceFileDriver::open_all(DeviceTree tree,
                                                                                 std::vector<fs::path> paths,
                                                                                 int32_t flags) {
  std::vector<base::Result<DeviceFile, HalError>> files;
  // Resolved before any open: if the driver entry point is not available, every path gets that
  // error and no file is touched.
  const base::Result<IoctlFn, LoadingError> ioctl = tree.ops->driver_ioctl();
  if (!ioctl) {
    for (size_t i = 0; i < paths.size(); ++i) files.push_back(base::unexpected(HalError(ioctl.error())));
    co_return files;
  }
  std::vector<std::unique_ptr<ValueOp>> ops;
  for (const fs::path& path : paths) ops.push_back(open_op(path, open_flags(tree, flags)));
  const std::vector<int32_t> results = co_await run_values(std::move(ops));
  // The paths were only copied into the ops, so they are still here for the file names and error
  // texts.
  for (size_t i = 0; i < paths.size(); ++i) files.push_back(opened(tree, *ioctl, results[i], paths[i]));
  co_return files;
}

base::Result<DeviceFile, HalError> DeviceFileDriver::open_sync(const DeviceTree& tree, const fs::path& path,
                                                               int32_t flags) {
  const IoctlFn ioctl = VL_TRY(tree.ops->driver_ioctl());
  const int fd = ::open(path.c_str(), open_flags(tree, flags), kMode);
  // Brings the system call's -1 and errno into the ring's convention, so that both ways of opening
  // share one conversion.
  return opened(tree, ioctl, fd < 0 ? -errno : fd, path);
}

Task<base::Result<void, HalError>> DeviceFileDriver::close(DeviceFile file) {
  std::vector<DeviceFile> files;
  files.push_back(std::move(file));
  std::vector<base::Result<void, HalError>> results = co_await close_all(std::move(files));
  co_return std::move(results.front());
}

Task<std::vector<base::Result<void, HalError>>> DeviceFileDriver::close_all(std::vector<DeviceFile> files) {
  std::vector<std::unique_ptr<ValueOp>> ops;
  for (DeviceFile& file : files) {
    while (file.holders() > 0) co_await file.state_->released.wait();
    auto op = std::make_unique<ValueOp>(std::string(), false);
    // Taking the descriptor out leaves -1 in the shared state, so the file object no longer refers
    // to a number that the kernel may hand out again after the close.
    io_uring_prep_close(&op->entry(), std::exchange(file.state_->fd, -1));
    ops.push_back(std::move(op));
  }
  const std::vector<int32_t> codes = co_await run_values(std::move(ops));
  std::vector<base::Result<void, HalError>> results;
  for (const int32_t code : codes) {
    if (code < 0) {
      results.push_back(base::unexpected(HalError(base::IoError::from_os_error(-code))));
    } else {
      results.emplace_back();
    }
  }
  co_return results;
}

OpBatch DeviceFileDriver::transfer_at(const DeviceFile& file, IoBuffer buffer, uint64_t offset, TransferKind kind) {
  return positioned(file, std::move(buffer), offset, kind);
}

OpBatch DeviceFileDriver::read_at(const DeviceFile& file, IoBuffer buffer, uint64_t offset) {
  VL_TRACE(kDeviceFileDriverTarget, "read_at({:#x})({:?})", offset, base::dbg(buffer));
  return positioned(file, std::move(buffer), offset, TransferKind::Read);
}

OpBatch DeviceFileDriver::write_at(const DeviceFile& file, IoBuffer buffer, uint64_t offset) {
  VL_TRACE(kDeviceFileDriverTarget, "write_at({:#x})({:?})", offset, base::dbg(buffer));
  return positioned(file, std::move(buffer), offset, TransferKind::Write);
}

OpBatch DeviceFileDriver::read_scattered(const DeviceFile& file, IoBuffer buffer,
                                         std::span<const uint64_t> device_addresses) {
  // Runs before the table's entry is called, because both implementations take each segment's
  // current length as the amount to transfer.
  buffer.fill_to_capacity();
  return file.ops().scattered(file, std::move(buffer), device_addresses, true);
}

OpBatch DeviceFileDriver::write_scattered(const DeviceFile& file, IoBuffer buffer,
                                          std::span<const uint64_t> device_addresses) {
  return file.ops().scattered(file, std::move(buffer), device_addresses, false);
}

}  // namespace hal2
