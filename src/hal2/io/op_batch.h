// Prepared device transfers and their batches. Building a transfer starts nothing: the ops
// of a device operation are collected into an OpBatch, batches are joined in command order
// with OpBatch::chain, and the whole batch is submitted at once (submission.h).
//
// An op is either a TransferOp, which the kernel runs through the ring, or a DeferredOp, a
// task that performs the transfer (a native-library call) when the submission reaches it.
#pragma once

#include <liburing.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/async/oneshot.h"
#include "base/async/task.h"
#include "base/result.h"
#include "hal2/hal_error.h"
#include "hal2/io/device_file.h"
#include "hal2/io/ring.h"
#include "hal2/io_buffer.h"

namespace hal2 {

// What an op gives back: its buffer, or the failure (a failed ring transfer carries the
// buffer in HalError::Buf).
using OpResult = base::Result<IoBuffer, HalError>;
// An op's result on its way from the ring to the submission.
struct OpCompletion {
  OpResult result;
};

// One entry of a scattered driver command, read by the kernel driver from host memory.
struct TransferTriple {
  uint64_t source = 0;
  uint64_t destination = 0;
  uint64_t length = 0;
  friend bool operator==(const TransferTriple&, const TransferTriple&) = default;
};
static_assert(sizeof(TransferTriple) == 24);

enum class TransferKind : uint8_t {
  Read,          // positioned read of every segment's capacity
  Write,         // positioned write of every segment's length
  CommandRead,   // scattered driver command, device to host
  CommandWrite,  // scattered driver command, host to device
};

// A transfer on a device file. A positioned transfer that moves fewer bytes than asked is a
// failure: its buffer comes back in HalError::Buf with an UnexpectedEof error naming both
// counts (a short read still shows the bytes read in its segment lengths).
class TransferOp final : public RingOp {
 public:
  TransferOp(const io_uring_sqe& entry, TransferKind kind, IoBuffer buffer, DeviceFile::Hold file,
             std::vector<TransferTriple> triples, uint64_t expected);

  TransferKind kind() const noexcept { return kind_; }
  const IoBuffer& buffer() const noexcept { return buffer_; }
  const std::vector<TransferTriple>& triples() const noexcept { return triples_; }

  // Where the result goes once the op completes; set by the submission.
  void reply_to(base::async::OneshotSender<OpCompletion> reply) { reply_.emplace(std::move(reply)); }

  // The result of a completion; the buffer moves into it.
  OpResult finish(int32_t res);
  void complete(int32_t res) override;

 private:
  TransferKind kind_;
  IoBuffer buffer_;
  DeviceFile::Hold file_;
  std::vector<TransferTriple> triples_;
  uint64_t expected_;
  std::optional<base::async::OneshotSender<OpCompletion>> reply_;
};

// A transfer run by a task when the submission reaches it (native-library calls).
struct DeferredOp {
  // 0 IPC write, 1 DRAM read, 2 scattered DRAM read, 3 DRAM write, 4 scattered DRAM write,
  // 5 memory fusion.
  uint8_t kind = 0;
  base::async::Task<OpResult> task;
};

using BatchOp = std::variant<std::unique_ptr<TransferOp>, DeferredOp>;

class OpBatch {
 public:
  OpBatch() = default;
  explicit OpBatch(BatchOp op);
  OpBatch(OpBatch&&) noexcept = default;
  OpBatch& operator=(OpBatch&&) noexcept = default;

  // `first` then `second`: the last op of `first`, when the ring runs it, is hard-linked to
  // the first of `second`, so that the kernel starts it only after that one has completed
  // (also when it failed). Links inside either batch are kept.
  static OpBatch chain(OpBatch first, OpBatch second);

  void push_back(BatchOp op) { ops_.push_back(std::move(op)); }
  std::vector<BatchOp>& ops() noexcept { return ops_; }
  const std::vector<BatchOp>& ops() const noexcept { return ops_; }
  size_t size() const noexcept { return ops_.size(); }
  bool empty() const noexcept { return ops_.empty(); }

 private:
  std::vector<BatchOp> ops_;
};

}  // namespace hal2
