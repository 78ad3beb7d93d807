#include "rt-core/runner.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/async/task.h"
#include "base/event.h"
#include "base/panic.h"
#include "rt-core/internal/lane.h"
#include "rt-core/internal/requests.h"

namespace rt_core {

namespace {

// The outcome of one call (a record, since a one-shot's own result is a Result too).
struct Reply {
  base::Result<Outputs, RuntimeError> outcome;
};

// The waiting call of each tag in flight, with the outputs of its events so far.
class PendingTable {
 public:
  struct Registered {
    uint64_t tag;
    base::async::OneshotReceiver<Reply> reply;
  };

  Registered add() {
    const uint64_t tag = next_tag_.fetch_add(1);
    auto [sender, receiver] = base::async::oneshot<Reply>();
    std::lock_guard lock(mutex_);
    if (!entries_.emplace(tag, Entry{{}, std::move(sender)}).second) base::panic("same tag was reused");
    return {tag, std::move(receiver)};
  }

  void remove(uint64_t tag) {
    std::optional<Entry> removed;  // released after the lock
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(tag);
    if (found == entries_.end()) return;
    removed.emplace(std::move(found->second));
    entries_.erase(found);
  }

  // Hands the event to its call; the outputs of an abandoned call are dropped.
  void deliver(OutputEvent event) {
    const uint64_t tag = rt_common::context_tag(event.context);
    std::unique_lock lock(mutex_);
    const auto found = entries_.find(tag);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    if (event.outputs && event.more) {
      for (RtBuffer& output : *event.outputs) entry.outputs.push_back(std::move(output));
      return;
    }
    Entry done = std::move(entry);
    entries_.erase(found);
    lock.unlock();
    if (event.outputs) {
      for (RtBuffer& output : *event.outputs) done.outputs.push_back(std::move(output));
      (void)std::move(done.reply).send(Reply{std::move(done.outputs)});
    } else {
      (void)std::move(done.reply).send(Reply{base::unexpected(std::move(event.outputs.error()))});
    }
  }

 private:
  struct Entry {
    Outputs outputs;
    base::async::OneshotSender<Reply> reply;
  };

  std::mutex mutex_;
  std::unordered_map<uint64_t, Entry, rt_common::IndexHash> entries_;
  std::atomic<uint64_t> next_tag_{0};
};

Task<void> event_loop(base::async::Receiver<OutputEvent> events, std::shared_ptr<PendingTable> pending) {
  while (std::optional<OutputEvent> event = co_await events.recv()) pending->deliver(std::move(*event));
}

// Removes the tag when the call ends, also when it is abandoned while it waits.
struct TagGuard {
  std::shared_ptr<PendingTable> pending;
  uint64_t tag;
  ~TagGuard() { pending->remove(tag); }
};

}  // namespace

struct Runner::State {
  Runtime runtime;
  SessionId id;
  uint32_t model_index;
  std::vector<InputSlot> inputs;
  std::shared_ptr<const rt_common::ModelIoMetadata> io;
  base::async::Sender<SessionRequest> input;
  OutputSender output;
  SessionHandles handles;
  std::shared_ptr<PendingTable> pending;
};

Runner Runner::make(Session session, uint32_t model_index) {
  const ModelDescription& model = internal::model_description(session.handles, model_index);
  auto pending = std::make_shared<PendingTable>();
  auto state = std::make_shared<State>(State{std::move(session.runtime), session.id, model_index, model.inputs,
                                             model.io, std::move(session.input), std::move(session.output),
                                             std::move(session.handles), pending});
  base::async::spawn(event_loop(std::move(session.output_receiver), std::move(pending)));
  return Runner(std::move(state));
}

namespace {

// One call sent to the driver under a fresh tag, whose outputs the event loop hands back.
Task<base::Result<Outputs, RuntimeCoreError>> driver_request(std::shared_ptr<Runner::State> state,
                                                             std::vector<InputTensor> inputs,
                                                             std::optional<std::vector<uint64_t>> selection) {
  auto [tag, reply] = state->pending->add();
  TagGuard guard{state->pending, tag};
  SessionRequest sent{std::move(inputs), std::move(selection), rt_common::tag_context(tag), state->output,
                      state->model_index};
  // Named before the await: see "Note: awaited temporaries" in base/async/task.h.
  auto sending = state->input.send(std::move(sent));
  if (!co_await std::move(sending)) {
    co_return base::unexpected(RuntimeCoreError(rt_common::core_error::SessionTerminated{}));
  }
  auto answer = co_await reply.recv();
  if (!answer) co_return base::unexpected(RuntimeCoreError(rt_common::core_error::SessionTerminated{}));
  if (!answer->outcome)
    co_return base::unexpected(rt_common::into_runtime_core_error(std::move(answer->outcome.error())));
  co_return std::move(*answer->outcome);
}

// One call: run on the calling task when the session's lane has the model, otherwise sent to
// the driver. A blocking caller's call of a host model waits in the lane's queue.
Task<base::Result<Outputs, RuntimeCoreError>> request(const std::shared_ptr<Runner::State>& state, RunsOn where,
                                                      std::vector<InputTensor> inputs,
                                                      std::optional<std::vector<uint64_t>> selection) {
  if (where == RunsOn::CallingThread && state->handles.lane && state->handles.lane->runs_now(state->model_index)) {
    return internal::wait_in_lane(state->handles.lane,
                                  LaneRequest{state->model_index, std::move(inputs), std::move(selection)});
  }
  if (internal::runs_in_lane(state->handles, state->model_index)) {
    return internal::run_in_lane(state->handles.lane, state->model_index, std::move(inputs), std::move(selection));
  }
  return driver_request(state, std::move(inputs), std::move(selection));
}

}  // namespace

namespace {

// The span of one call of run.
base::log::Span inference_span() {
  base::log::Span span(base::log::Level::Info, "telemetry", "run");
  if (span.is_enabled()) span.field("name", "Inference").field("cat", "Runtime");
  return span;
}

// The span of one call of run_with.
base::log::Span run_with_span() {
  base::log::Span span(base::log::Level::Info, "telemetry", "run_with");
  if (span.is_enabled()) span.field("name", "Run_with").field("cat", "Runtime");
  return span;
}

// The span of a call: run_with's for inputs by name, run's otherwise. It starts now and ends
// with the call, whose run it times; it is never the current span (the sprint's spans stand
// beside it).
base::log::Span request_span(const RunRequest& request) {
  return request.input_names ? run_with_span() : inference_span();
}

// A call's inputs checked, in the model's input order, with the positions of the outputs it
// names (none: all of them).
struct AcceptedCall {
  std::vector<RtBuffer> inputs;
  std::optional<std::vector<uint64_t>> output_positions;
};

base::Result<AcceptedCall, RuntimeCoreError> accept_request(const Runner::State& state, RunRequest request) {
  std::optional<std::vector<uint64_t>> positions;
  if (request.input_names) {
    const std::vector<std::string> every_output;
    const std::vector<std::string>& output_names = request.output_names ? *request.output_names : every_output;
    internal::NamedIo resolved =
        VL_TRY(internal::resolve_named_io(*state.io, std::move(request.inputs), *request.input_names, output_names));
    request.inputs = std::move(resolved.inputs);
    if (request.output_names) positions = std::move(resolved.output_positions);
  } else if (request.output_names) {
    positions = VL_TRY(internal::resolve_output_names(*state.io, *request.output_names));
  }
  VL_TRY(internal::check_inputs(state.inputs, request.inputs, false));
  return AcceptedCall{std::move(request.inputs), std::move(positions)};
}

// The calling thread's turn in the session's lane, when it may and can run the call at once.
std::optional<internal::LaneTurn> turn_now(const Runner::State& state, RunsOn where) {
  if (where != RunsOn::CallingThread || !internal::runs_in_lane(state.handles, state.model_index)) {
    return std::nullopt;
  }
  return internal::take_turn_now(state.handles.lane, state.model_index);
}

// One call in a task: its span, its inputs accepted, then the request.
Task<base::Result<Outputs, RuntimeCoreError>> call_in_task(std::shared_ptr<Runner::State> state, RunsOn where,
                                                           RunRequest run_request) {
  const base::log::Span span = request_span(run_request);
  AcceptedCall call = VL_CO_TRY(accept_request(*state, std::move(run_request)));
  auto requesting = request(state, where, internal::input_tensors(state->inputs, std::move(call.inputs)),
                            std::move(call.output_positions));
  co_return co_await std::move(requesting);
}

// One call in the calling thread's turn: its span, its inputs accepted, then the run. A
// refused call lets its slot go as a run does, serving the calls that blocking callers queued
// while it held the slot (nobody else would: they found the slot taken).
base::Result<Outputs, RuntimeCoreError> call_in_turn(const Runner::State& state, internal::LaneTurn turn,
                                                     RunRequest run_request) {
  const base::log::Span span = request_span(run_request);
  base::Result<AcceptedCall, RuntimeCoreError> call = accept_request(state, std::move(run_request));
  if (!call) {
    internal::finish_turn(*turn.lane, std::move(turn.slot));
    return base::unexpected(std::move(call.error()));
  }
  return internal::run_turn(std::move(turn), std::move(call->inputs), std::move(call->output_positions));
}

}  // namespace

Started<base::Result<Outputs, RuntimeCoreError>> Runner::run(RunRequest request, RunsOn where) const {
  std::optional<internal::LaneTurn> turn = turn_now(*state_, where);
  if (!turn) return call_in_task(state_, where, std::move(request));
  return call_in_turn(*state_, *std::move(turn), std::move(request));
}

std::optional<base::Result<Outputs, RuntimeCoreError>> Runner::run_now(RunRequest& request) const {
  std::optional<internal::LaneTurn> turn = turn_now(*state_, RunsOn::CallingThread);
  if (!turn) return std::nullopt;
  return call_in_turn(*state_, *std::move(turn), std::move(request));
}

RunRequest RunRequest::named(std::vector<std::pair<std::string, rt_common::RtBuffer>> named_inputs,
                             std::vector<std::string> outputs) {
  RunRequest request({}, std::vector<std::string>{}, std::move(outputs));
  request.inputs.reserve(named_inputs.size());
  request.input_names->reserve(named_inputs.size());
  for (auto& [name, buffer] : named_inputs) {
    request.input_names->push_back(std::move(name));
    request.inputs.push_back(std::move(buffer));
  }
  return request;
}

Task<bool> Runner::close() const {
  const SessionHandles handles = state_->handles;
  (void)co_await send_command(handles.commands, kCloseCommand);
  co_return co_await wait_notified(kCloseTimeout, *handles.stopped);
}

const rt_common::ModelIoMetadata& Runner::io() const { return *state_->io; }
const SessionId& Runner::session_id() const { return state_->id; }
const Runtime& Runner::runtime() const { return state_->runtime; }

}  // namespace rt_core
