// Requests that a caller runs on its own task through the session's direct lane, instead of
// sending them to the driver, and the lane's queue of blocking callers' calls.
//
// A call of a blocking caller (RunsOn::CallingThread) whose host model finds no slot free
// does not wait for the slot to be handed over to its thread: it waits in the lane's queue,
// and whoever holds a slot runs the queued calls one after another before it lets the slot
// go. A blocking holder runs them on its own thread for a short while and leaves the rest to a
// task of the shared runtime; a task that holds a slot leaves them all to such a task, which
// its own cancellation does not reach. A busy runner of one worker so runs its calls back to
// back instead of waking one thread after another while the slot stands idle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/oneshot.h"
#include "base/result.h"
#include "rt-core/session.h"

namespace rt_core {

// One request of a model of the lane.
struct LaneRequest {
  uint32_t model_index = 0;
  std::vector<InputTensor> inputs;
  // Picks the outputs as for the driver's requests.
  std::optional<std::vector<uint64_t>> selection;
};

// The answer to a queued call (a record, since a one-shot's own result is a Result too).
struct LaneAnswer {
  base::Result<Outputs, RuntimeCoreError> outcome;
};

struct QueuedCall {
  LaneRequest request;
  base::async::OneshotSender<LaneAnswer> reply;
};

// The queued calls of a lane, first in first out.
class LaneQueue {
 public:
  // False once the lane is closed: the call is dropped then (its caller's answer fails).
  bool push(QueuedCall call);
  std::optional<QueuedCall> pop();
  // Without the mutex. A holder that let its slot go and then finds the queue empty, and a
  // caller that queued its call and then finds no slot free, never both miss each other: each
  // side's write and its read of the other's are ordered by a sequentially consistent fence.
  bool empty() const;
  // The same without the fence, for a holder that still holds its slot: a stale answer only
  // sends it the longer way, through letting the slot go and `empty`.
  bool looks_empty() const { return queued_.load(std::memory_order_relaxed) == 0; }
  // Refuses later calls and drops the queued ones.
  void close();

 private:
  std::mutex mutex_;
  std::deque<QueuedCall> calls_;
  // The calls queued, written under the mutex.
  std::atomic<std::size_t> queued_{0};
  bool closed_ = false;
};

}  // namespace rt_core

namespace rt_core::internal {

// Whether the session's lane runs model `model_index` (false for a session without one).
bool runs_in_lane(const SessionHandles& handles, uint32_t model_index);

// One request of the lane's model `model_index`, on the calling task, holding one of the
// lane's slots while it runs: SessionTerminated once the session has stopped; the model's
// failure, or its stop as a fatal error, as a runtime error. `selection` picks the outputs as
// for the driver's requests.
base::async::Task<base::Result<Outputs, RuntimeCoreError>> run_in_lane(std::shared_ptr<const SessionLane> lane,
                                                                       uint32_t model_index,
                                                                       std::vector<InputTensor> inputs,
                                                                       std::optional<std::vector<uint64_t>> selection);

// One request of a blocking caller whose host model found no slot free: queued in the lane and
// answered by a holder of a slot, as run_in_lane answers. A slot free by the time the call is
// queued is taken to serve the queue.
base::async::Task<base::Result<Outputs, RuntimeCoreError>> wait_in_lane(std::shared_ptr<const SessionLane> lane,
                                                                        LaneRequest request);

// Lets a slot of the lane go, on a thread that may block, outside any task: the calls queued
// meanwhile are run first.
void finish_turn(const std::shared_ptr<const SessionLane>& lane, base::async::Permits slot);
// The same from a task: the queued calls are left to a task of their own.
void hand_on(const std::shared_ptr<const SessionLane>& lane, base::async::Permits slot);

// A turn of the calling thread in the lane: one of its slots and the model, which runs on
// the host. It holds no count of either: the caller's handle on the lane outlives the turn,
// and the lane keeps its models while a slot is held.
struct LaneTurn {
  const std::shared_ptr<const SessionLane>* lane;
  base::async::Permits slot;
  const AwaitingModel* model;
};

// A turn for model `model_index` when the lane runs it on the host (AwaitingModel::runs_now)
// and one of its slots is free at once; none otherwise.
std::optional<LaneTurn> take_turn_now(const std::shared_ptr<const SessionLane>& lane, uint32_t model_index);

// One request on the calling thread in its turn, answered as run_in_lane answers; the slot is
// let go through finish_turn.
base::Result<Outputs, RuntimeCoreError> run_turn(LaneTurn turn, std::vector<RtBuffer> inputs,
                                                 const std::optional<std::vector<uint64_t>>& selection);

}  // namespace rt_core::internal
