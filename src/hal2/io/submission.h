// A submitted op batch: its ring ops handed to the current thread's ring at once, its
// results taken one by one in batch order.
#pragma once

#include <deque>
#include <optional>
#include <variant>

#include "base/async/oneshot.h"
#include "base/async/task.h"
#include "hal2/io/op_batch.h"
#include "hal2/io/ring.h"

namespace hal2 {

class Submission {
 public:
  // Submits the batch. Its ring ops go to the ring in blocks of consecutive entries (one
  // block unless the batch is larger than the ring, or a deferred op stands between ring
  // ops); a later block, and the ring ops behind a deferred op, are submitted only when the
  // results before them have been taken, so that the batch runs in order. A deferred op
  // starts when its result is asked for. An empty batch, and ring ops without a ring on
  // this thread, are broken invariants.
  static Submission submit(OpBatch batch);

  Submission(Submission&&) noexcept = default;
  Submission& operator=(Submission&&) noexcept = default;

  // The next op's result in batch order, or nothing once every result has been taken. Ops
  // of a dropped submission that are in the kernel run on; the ring keeps their buffers
  // until they complete. Ops not yet submitted or started never run.
  base::async::Task<std::optional<OpResult>> next();

 private:
  Submission() = default;
  // Submits the ring ops at the front, up to the first deferred op or the ring's size.
  void submit_front();

  using Waiting = base::async::OneshotReceiver<OpCompletion>;
  using Item = std::variant<std::unique_ptr<TransferOp>, Waiting, DeferredOp>;
  std::deque<Item> items_;
  Ring* ring_ = nullptr;
};

}  // namespace hal2
