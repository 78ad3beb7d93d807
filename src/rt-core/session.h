// The messages between a runtime's handles and its driver: the driver's requests, and for
// each session its requests, output events and one-byte commands, with the handles the
// driver gives a session when it registers it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/semaphore.h"
#include "rt-core/model.h"

namespace rt_core {

// A random version-4 UUID per session, written "Sess-" and its first eight hex digits.
class SessionId {
 public:
  static SessionId make();
  // The sixteen bytes in order.
  std::array<uint8_t, 16> bytes() const;
  std::string text() const;
  friend bool operator==(const SessionId&, const SessionId&) = default;

 private:
  // The bytes as two big-endian words (kept as words: GCC 12 cannot move an array member
  // through a coroutine's return).
  uint64_t high_ = 0;
  uint64_t low_ = 0;
};

struct InputTensor {
  uint32_t tensor_index = 0;
  RtBuffer buffer;
  uint64_t byte_size = 0;
};

// One event per completed request: its context (the request's 8-byte little-endian tag) and
// its outputs or its failure. `more` marks events that further events of the request follow.
struct OutputEvent {
  RtBuffer context;
  base::Result<Outputs, RuntimeError> outputs;
  bool more = false;
};

using OutputSender = base::async::Sender<OutputEvent>;

struct SessionRequest {
  std::vector<InputTensor> inputs;
  // Output positions to return, in this order; none returns every output.
  std::optional<std::vector<uint64_t>> output_selection;
  RtBuffer context;
  OutputSender output;
  uint32_t model_index = 0;
};

// The expected input of a model: its byte size and its tensor index.
struct InputSlot {
  uint64_t byte_size = 0;
  uint32_t tensor_index = 0;
};

struct ModelDescription {
  std::vector<InputSlot> inputs;
  std::shared_ptr<const rt_common::ModelIoMetadata> io;
};

inline constexpr uint8_t kCloseCommand = 0;

class LaneQueue;

// The direct lane of a session: its models that a caller may run on its own task, and the
// session's worker slots, which the driver's requests and the lane's share. A request holds
// one slot while it runs. Calls of blocking callers that find no slot free wait in the lane's
// queue, and whoever holds a slot runs them before it lets the slot go (lane.h). Once the
// session has stopped, the slots are closed, the queue refuses calls and the models are
// released (a stopped session keeps no model, whoever still holds its handles).
class SessionLane {
 public:
  // Null entries for models that run only on the driver's blocking threads.
  SessionLane(std::vector<std::shared_ptr<const AwaitingModel>> models, std::size_t slot_count);
  ~SessionLane();
  SessionLane(const SessionLane&) = delete;
  SessionLane& operator=(const SessionLane&) = delete;

  bool runs(uint32_t model_index) const { return model_index < in_lane_.size() && in_lane_[model_index]; }
  // Whether the lane runs the model on the host, without waiting for a task runtime.
  bool runs_now(uint32_t model_index) const { return runs(model_index) && runs_now_[model_index]; }
  const base::async::Semaphore& slots() const { return slots_; }
  LaneQueue& queue() const { return *queue_; }
  // A model the lane runs, for a caller that holds one of the slots.
  std::shared_ptr<const AwaitingModel> model(uint32_t model_index, const base::async::Permits& held) const;
  // The same without a count, for a caller that uses it only while it holds the slot.
  const AwaitingModel& model_now(uint32_t model_index, const base::async::Permits& held) const;
  // For the driver, once it has taken every slot and closed them: the queued calls are
  // refused too.
  void release_models(const base::async::Permits& all) const;

 private:
  std::vector<bool> in_lane_;
  std::vector<bool> runs_now_;
  // Read and cleared only under a slot: the slots order every access.
  mutable std::vector<std::shared_ptr<const AwaitingModel>> models_;
  base::async::Semaphore slots_;
  std::unique_ptr<LaneQueue> queue_;
};

// What the owners of a session keep to talk to it.
struct SessionHandles {
  base::async::Sender<uint8_t> commands;
  // Raised once, when the session has stopped.
  std::shared_ptr<const base::async::Notify> stopped;
  std::shared_ptr<const std::vector<ModelDescription>> models;
  // Null for a session without one (every request then goes through the driver).
  std::shared_ptr<const SessionLane> lane;
};

struct SessionDescription {
  SessionId id;
  SessionSettings settings;
  std::vector<ModelRecord> models;
  OutputSender output;
};

// The driver's answer to a registration.
struct RegisterReply {
  base::Result<SessionHandles, RuntimeCoreError> result;
};

namespace driver_request {
struct Register {
  SessionDescription description;
  base::async::Receiver<SessionRequest> input;
  base::async::OneshotSender<RegisterReply> reply;
};
struct Shutdown {};
}  // namespace driver_request

using DriverRequest = std::variant<driver_request::Register, driver_request::Shutdown>;

}  // namespace rt_core
