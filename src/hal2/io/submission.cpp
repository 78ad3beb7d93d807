/*
 * Runs a batch in order by keeping one queue item per op. A ring op's item starts as the op itself
 * and becomes a receiver once submit_front() has given the op to the ring; a deferred op stays put
 * until next() awaits its task. next() takes items from the front and submits a further block when
 * it meets a ring op still unsent.
 */
#include "hal2/io/submission.h"

#include "base/panic.h"

namespace hal2 {

Submission Submission::submit(OpBatch batch) {
  if (batch.empty()) base::panic("an empty op batch cannot be submitted");
  Submission submission;
  for (BatchOp& op : batch.ops()) {
    if (auto* ring_op = std::get_if<std::unique_ptr<TransferOp>>(&op)) {
      // Looked up at the first ring op, so a batch of deferred ops alone needs no ring on this
      // thread.
      if (submission.ring_ == nullptr) submission.ring_ = &Ring::require_current();
      submission.items_.emplace_back(std::move(*ring_op));
    } else {
      submission.items_.emplace_back(std::move(std::get<DeferredOp>(op)));
    }
  }
  submission.submit_front();
  return submission;
}

void Submission::submit_front() {
  std::vector<std::unique_ptr<RingOp>> block;
  for (Item& item : items_) {
    auto* op = std::get_if<std::unique_ptr<TransferOp>>(&item);
    // The null test comes first because ring_ is null when the batch has no ring ops.
    if (op == nullptr || block.size() == ring_->entries()) break;
    auto [reply, receiver] = base::async::oneshot<OpCompletion>();
    (*op)->reply_to(std::move(reply));
    block.push_back(std::move(*op));
    item = std::move(receiver);
  }
  if (block.empty()) return;
  // The link of a block's last op would reach into whatever the ring takes next.
  block.back()->entry().flags = static_cast<uint8_t>(block.back()->entry().flags & ~IOSQE_IO_HARDLINK);
  ring_->submit(block);
}

base::async::Task<std::optional<OpResult>> Submission::next() {
  if (items_.empty()) co_return std::nullopt;
  // With 3000 ring ops and 2048 entries, the first 2048 go out in submit() and the other 952 at
  // the 2049th call.
  if (std::holds_alternative<std::unique_ptr<TransferOp>>(items_.front())) submit_front();
  Item item = std::move(items_.front());
  items_.pop_front();
  if (auto* waiting = std::get_if<Waiting>(&item)) {
    base::Result<OpCompletion, base::async::RecvError> completion = co_await waiting->recv();
    if (!completion) base::panic("Failed to poll op: driver no longer exists");
    co_return std::move(completion->result);
  }
  co_return co_await std::move(std::get<DeferredOp>(item).task);
}

}  // namespace hal2
