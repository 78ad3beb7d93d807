/*
 * Turns the kernel's result code for a ring transfer into a buffer or an error, and joins batches
 * of prepared transfers. complete() passes the code to finish() and sends the outcome through the
 * reply sender that reply_to() stored earlier. finish() moves the buffer out on every path,
 * success or failure, so an op can yield it just once.
 */
#include "hal2/io/op_batch.h"

#include <fmt/format.h>

#include <algorithm>

namespace hal2 {

namespace {

HalError failed(IoBuffer buffer, base::IoError error) {
  return HalError(hal_error::Buf{std::move(error), std::move(buffer)});
}

// Hands `count` bytes out over the segments in order.
void show_read(IoBuffer& buffer, uint64_t count) {
  // With capacities 4096 and 4096 and a count of 5000, the lengths become 4096 and 904; segments
  // past the end of the data get 0.
  const std::span<const size_t> capacities = buffer.capacities();
  std::span<iovec> segments = buffer.segments();
  for (size_t i = 0; i < segments.size(); ++i) {
    const uint64_t part = std::min<uint64_t>(count, capacities[i]);
    segments[i].iov_len = part;
    count -= part;
  }
}

}  // namespace

TransferOp::TransferOp(const io_uring_sqe& entry, TransferKind kind, IoBuffer buffer, DeviceFile::Hold file,
                       std::vector<TransferTriple> triples, uint64_t expected)
    : RingOp(entry),
      kind_(kind),
      buffer_(std::move(buffer)),
      file_(std::move(file)),
      triples_(std::move(triples)),
      expected_(expected) {}

OpResult TransferOp::finish(int32_t res) {
  if (res < 0) return base::unexpected(failed(std::move(buffer_), base::IoError::from_os_error(-res)));
  const auto count = static_cast<uint64_t>(res);
  if (kind_ == TransferKind::CommandRead || kind_ == TransferKind::CommandWrite) {
    buffer_.fill_to_capacity();
    return std::move(buffer_);
  }
  // Done before the count check, so that a short read's error carries the right lengths. A write's
  // lengths describe the data sent and stay as they are.
  if (kind_ != TransferKind::Write) show_read(buffer_, count);
  if (count != expected_) {
    return base::unexpected(failed(
        std::move(buffer_),
        base::IoError(base::IoErrorKind::UnexpectedEof,
                      fmt::format("short {} at {:#x}: {} of {} bytes", kind_ == TransferKind::Write ? "write" : "read",
                                  entry().off, count, expected_))));
  }
  return std::move(buffer_);
}

void TransferOp::complete(int32_t res) {
  OpCompletion completion{finish(res)};
  // Nobody waits any more: the result, with its buffer, is released here.
  if (reply_) (void)std::move(*reply_).send(std::move(completion));
}

OpBatch::OpBatch(BatchOp op) { ops_.push_back(std::move(op)); }

OpBatch OpBatch::chain(OpBatch first, OpBatch second) {
  // An empty first batch has no last op to link, and back() on it would be undefined.
  if (first.ops_.empty()) return second;
  // A deferred op has no submission entry, so nothing is flagged for it. A flag left on the last
  // ring op before a deferred op, or before an empty second batch, is cleared by
  // Submission::submit_front().
  if (auto* last = std::get_if<std::unique_ptr<TransferOp>>(&first.ops_.back())) {
    (*last)->entry().flags = static_cast<uint8_t>((*last)->entry().flags | IOSQE_IO_HARDLINK);
  }
  first.ops_.reserve(first.ops_.size() + second.ops_.size());
  for (BatchOp& op : second.ops_) first.ops_.push_back(std::move(op));
  return first;
}

}  // namespace hal2
