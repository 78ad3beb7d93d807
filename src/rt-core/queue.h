// A queue session: the Submitter queues requests under tags its caller chooses and returns
// as soon as each is on the session's input channel; the QueueReceiver hands back completed
// requests one by one, in the order they complete, each with its tag.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "rt-core/runtime.h"

namespace rt_core {

struct Completion {
  uint64_t tag = 0;
  Outputs outputs;
};

// A request whose inference failed, with its tag.
struct FailedRequest {
  uint64_t tag = 0;
  RuntimeCoreError error;
};

class Submitter {
 public:
  // BadInputTensorSize (with an INFO event for a size that differs) or SessionTerminated.
  Task<base::Result<void, RuntimeCoreError>> submit(std::vector<RtBuffer> inputs, uint64_t tag) const;
  // Gives up the submitter's input sender (which ends the session once it was the last) and
  // waits up to three seconds for the session to stop.
  Task<bool> close() const;

  const rt_common::ModelIoMetadata& io() const;

  struct State;

 private:
  friend std::pair<Submitter, class QueueReceiver> make_queue(Session session, uint32_t model_index);
  explicit Submitter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class QueueReceiver {
 public:
  // The next completed request; nothing once the session has ended and every output has been
  // received; a failed request as its tag and error. One recv at a time.
  Task<base::Result<std::optional<Completion>, FailedRequest>> recv();
  // What recv would give without waiting: nothing while no request is complete yet (events
  // of requests still running are collected on the way).
  std::optional<base::Result<std::optional<Completion>, FailedRequest>> try_recv();
  // Sends the close command, refuses the outputs not yet in the queue (recv still gives those
  // that are) and waits up to three seconds for the session to stop.
  Task<bool> close() const;

  const rt_common::ModelIoMetadata& io() const;

  struct State;

 private:
  friend std::pair<Submitter, QueueReceiver> make_queue(Session session, uint32_t model_index);
  explicit QueueReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The two halves of a queue session over model `model_index` (a Panic for an index the
// session lacks).
std::pair<Submitter, QueueReceiver> make_queue(Session session, uint32_t model_index);

}  // namespace rt_core
