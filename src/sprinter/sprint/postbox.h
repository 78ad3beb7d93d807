// The one-shot mailbox of a sprint run: the run's starter holds the receiving end, everything
// that may answer holds a weak handle. A value put after the receiver is gone, or after a
// first value, is dropped without effect: the receiver takes exactly one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/oneshot.h"
#include "base/result.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/errors/sprint_errors.h"

namespace sprinter {

// The result of one sprint run: its output buffers in sprint-output order, or the error.
using SprintOutcome = base::Result<std::vector<Buffer>, SprintError>;
// The outcome as the mailbox carries it.
struct SprintReply {
  SprintOutcome outcome;
};

class Postbox {
 public:
  // The mailbox and the receiving end of its one value.
  static std::pair<std::shared_ptr<Postbox>, base::async::OneshotReceiver<SprintReply>> create();

  explicit Postbox(base::async::OneshotSender<SprintReply> sender);

  // Delivers the first value; later ones, and any value for a receiver that is gone, are dropped.
  static void put(const std::weak_ptr<Postbox>& handle, SprintOutcome value);

 private:
  std::mutex mutex_;
  std::optional<base::async::OneshotSender<SprintReply>> sender_;
};

}  // namespace sprinter
