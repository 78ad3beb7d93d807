#include "rt-core/internal/lane.h"

#include <chrono>
#include <exception>
#include <utility>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/event.h"
#include "base/panic.h"
#include "rt-core/internal/requests.h"

namespace rt_core {

SessionLane::SessionLane(std::vector<std::shared_ptr<const AwaitingModel>> models, std::size_t slot_count)
    : models_(std::move(models)), slots_(slot_count), queue_(std::make_unique<LaneQueue>()) {
  for (const auto& model : models_) {
    in_lane_.push_back(model != nullptr);
    runs_now_.push_back(model != nullptr && model->runs_now());
  }
}

SessionLane::~SessionLane() = default;

std::shared_ptr<const AwaitingModel> SessionLane::model(uint32_t model_index, const base::async::Permits& held) const {
  (void)model_now(model_index, held);
  return models_[model_index];
}

const AwaitingModel& SessionLane::model_now(uint32_t model_index, const base::async::Permits&) const {
  if (model_index >= models_.size() || !models_[model_index]) {
    base::panic(fmt::format("the session's lane does not run model {}", model_index));
  }
  return *models_[model_index];
}

void SessionLane::release_models(const base::async::Permits&) const {
  if (!slots_.is_closed()) base::panic("the models of a session's lane are released before its slots are closed");
  queue_->close();
  models_.clear();
}

bool LaneQueue::push(QueuedCall call) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    calls_.push_back(std::move(call));
    queued_.store(calls_.size(), std::memory_order_relaxed);
  }
  // Before the caller looks for a free slot.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return true;
}

std::optional<QueuedCall> LaneQueue::pop() {
  std::lock_guard lock(mutex_);
  if (calls_.empty()) return std::nullopt;
  std::optional<QueuedCall> call(std::move(calls_.front()));
  calls_.pop_front();
  queued_.store(calls_.size(), std::memory_order_relaxed);
  return call;
}

bool LaneQueue::empty() const {
  // After the slot that the caller let go.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return queued_.load(std::memory_order_relaxed) == 0;
}

void LaneQueue::close() {
  std::deque<QueuedCall> dropped;  // their answers fail after the lock
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(calls_);
  queued_.store(0, std::memory_order_relaxed);
}

}  // namespace rt_core

namespace rt_core::internal {

bool runs_in_lane(const SessionHandles& handles, uint32_t model_index) {
  return handles.lane && handles.lane->runs(model_index);
}

namespace {

// How long a blocking holder runs queued calls on its own thread, past its own call, before it
// leaves the rest to a task: its caller waits that much longer at most, plus one call.
constexpr std::chrono::microseconds kServingOnHoldersThread{200};

base::Result<Outputs, RuntimeCoreError> session_terminated() {
  return base::unexpected(RuntimeCoreError(rt_common::core_error::SessionTerminated{}));
}

std::vector<RtBuffer> buffers_of(std::vector<InputTensor>& inputs) {
  std::vector<RtBuffer> buffers;
  buffers.reserve(inputs.size());
  for (InputTensor& input : inputs) buffers.push_back(std::move(input.buffer));
  return buffers;
}

// The text of a model's stop, which fails its request only.
std::string stop_text(const std::exception_ptr& stop) {
  try {
    std::rethrow_exception(stop);
  } catch (const base::Panic& panic) {
    return panic.message();
  } catch (const std::exception& error) {
    return error.what();
  }
}

// The request's answer: the selected outputs, the model's failure, or its stop as a fatal error.
base::Result<Outputs, RuntimeCoreError> lane_answer(std::optional<base::Result<Outputs, RuntimeError>> outputs,
                                                    std::string stopped,
                                                    const std::optional<std::vector<uint64_t>>& selection) {
  if (!outputs) outputs = fatal_run_error(std::move(stopped));
  base::Result<Outputs, RuntimeError> selected = select_outputs(std::move(*outputs), selection);
  if (!selected) return base::unexpected(rt_common::into_runtime_core_error(std::move(selected).error()));
  return std::move(*selected);
}

// One request under a slot that its caller holds.
base::async::Task<base::Result<Outputs, RuntimeCoreError>> run_held(std::shared_ptr<const SessionLane> lane,
                                                                    const base::async::Permits& slot,
                                                                    LaneRequest request) {
  const std::shared_ptr<const AwaitingModel> model = lane->model(request.model_index, slot);
  std::vector<RtBuffer> buffers = buffers_of(request.inputs);
  std::optional<base::Result<Outputs, RuntimeError>> outputs;
  std::string stopped;
  try {
    auto running = model->run_async(std::move(buffers));
    outputs = co_await std::move(running);
  } catch (const std::exception&) {
    stopped = stop_text(std::current_exception());
  }
  co_return lane_answer(std::move(outputs), std::move(stopped), request.selection);
}

// Lets the slot go; a slot again when calls were queued meanwhile and one is free, for the
// caller to serve them (a slot held by another serves them when it is let go).
std::optional<base::async::Permits> let_go(const SessionLane& lane, base::async::Permits slot) {
  {
    const base::async::Permits released = std::move(slot);
  }
  if (lane.queue().empty()) return std::nullopt;
  return lane.slots().try_acquire(1);
}

// The slot when calls wait in the queue (kept, or taken again after letting it go); none once
// it is let go with none waiting.
std::optional<base::async::Permits> slot_for_queue(const SessionLane& lane, base::async::Permits slot) {
  if (!lane.queue().looks_empty()) return slot;
  return let_go(lane, std::move(slot));
}

// Runs queued calls until `until`, then leaves the rest to a task of their own; lets the slot
// go once the queue is empty.
base::async::Task<void> serve_queue(std::shared_ptr<const SessionLane> lane, base::async::Permits slot,
                                    std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (std::chrono::steady_clock::now() >= until) {
      hand_on(lane, std::move(slot));
      co_return;
    }
    std::optional<QueuedCall> call = lane->queue().pop();
    if (!call) {
      std::optional<base::async::Permits> again = let_go(*lane, std::move(slot));
      if (!again) co_return;
      slot = std::move(*again);
      continue;
    }
    // A caller that is gone wants nothing run.
    if (call->reply.is_closed()) continue;
    auto running = run_held(lane, slot, std::move(call->request));
    base::Result<Outputs, RuntimeCoreError> answer = co_await std::move(running);
    (void)std::move(call->reply).send(LaneAnswer{std::move(answer)});
  }
}

// A slot that a task holds, handed on when the hold ends, however the task ends.
class HeldSlot {
 public:
  HeldSlot(std::shared_ptr<const SessionLane> lane, base::async::Permits slot)
      : lane_(std::move(lane)), slot_(std::move(slot)) {}
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  ~HeldSlot() { hand_on(lane_, std::move(slot_)); }

  const base::async::Permits& permits() const { return slot_; }

 private:
  std::shared_ptr<const SessionLane> lane_;
  base::async::Permits slot_;
};

}  // namespace

void finish_turn(const std::shared_ptr<const SessionLane>& lane, base::async::Permits slot) {
  std::optional<base::async::Permits> serving = slot_for_queue(*lane, std::move(slot));
  if (!serving) return;
  base::async::block_on(
      base::async::shared_runtime(),
      serve_queue(lane, *std::move(serving), std::chrono::steady_clock::now() + kServingOnHoldersThread));
}

void hand_on(const std::shared_ptr<const SessionLane>& lane, base::async::Permits slot) {
  std::optional<base::async::Permits> serving = slot_for_queue(*lane, std::move(slot));
  if (!serving) return;
  // Detached: the queued calls are answered whether or not anyone awaits the task.
  (void)base::async::spawn(base::async::shared_runtime(),
                           serve_queue(lane, *std::move(serving), std::chrono::steady_clock::time_point::max()));
}

base::async::Task<base::Result<Outputs, RuntimeCoreError>> run_in_lane(std::shared_ptr<const SessionLane> lane,
                                                                       uint32_t model_index,
                                                                       std::vector<InputTensor> inputs,
                                                                       std::optional<std::vector<uint64_t>> selection) {
  // A free slot is taken without a round through the task's executor.
  std::optional<base::async::Permits> slot = lane->slots().try_acquire(1);
  if (!slot) {
    auto taking = lane->slots().acquire(1);
    base::Result<base::async::Permits, base::async::AcquireError> waited = co_await std::move(taking);
    if (!waited) co_return session_terminated();
    slot = std::move(*waited);
  }
  const HeldSlot held(lane, *std::move(slot));
  auto running = run_held(lane, held.permits(), LaneRequest{model_index, std::move(inputs), std::move(selection)});
  co_return co_await std::move(running);
}

base::async::Task<base::Result<Outputs, RuntimeCoreError>> wait_in_lane(std::shared_ptr<const SessionLane> lane,
                                                                        LaneRequest request) {
  auto [reply, answer] = base::async::oneshot<LaneAnswer>();
  if (!lane->queue().push(QueuedCall{std::move(request), std::move(reply)})) co_return session_terminated();
  // A slot that came free meanwhile serves the queue, this call among the others.
  if (std::optional<base::async::Permits> slot = lane->slots().try_acquire(1)) hand_on(lane, *std::move(slot));
  auto receiving = answer.recv();
  base::Result<LaneAnswer, base::async::RecvError> received = co_await std::move(receiving);
  if (!received) co_return session_terminated();
  co_return std::move(received->outcome);
}

std::optional<LaneTurn> take_turn_now(const std::shared_ptr<const SessionLane>& lane, uint32_t model_index) {
  if (!lane->runs_now(model_index)) return std::nullopt;
  std::optional<base::async::Permits> slot = lane->slots().try_acquire(1);
  if (!slot) return std::nullopt;
  const AwaitingModel& model = lane->model_now(model_index, *slot);
  return LaneTurn{&lane, *std::move(slot), &model};
}

base::Result<Outputs, RuntimeCoreError> run_turn(LaneTurn turn, std::vector<RtBuffer> inputs,
                                                 const std::optional<std::vector<uint64_t>>& selection) {
  std::optional<base::Result<Outputs, RuntimeError>> outputs;
  std::string stopped;
  try {
    outputs = turn.model->run(std::move(inputs));
  } catch (const std::exception&) {
    stopped = stop_text(std::current_exception());
  }
  finish_turn(*turn.lane, std::move(turn.slot));
  return lane_answer(std::move(outputs), std::move(stopped), selection);
}

}  // namespace rt_core::internal
