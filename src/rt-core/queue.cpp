/*
 * Implements the two ends of a session's queue. Submitter sends requests that carry the caller's
 * tag in their context, and QueueReceiver uses that tag to gather the output events of each
 * request until its last one arrives. Closing either end waits, up to kCloseTimeout, for the
 * session's stopped notification.
 */
#include "rt-core/queue.h"

#include <mutex>
#include <unordered_map>

#include "base/async/task.h"
#include "base/event.h"
#include "rt-core/internal/requests.h"

namespace rt_core {

struct Submitter::State {
  uint32_t model_index;
  std::vector<InputSlot> inputs;
  std::shared_ptr<const rt_common::ModelIoMetadata> io;
  std::shared_ptr<const base::async::Notify> stopped;
  SessionId id;
  // Given up by close.
  std::mutex mutex;
  // Both senders are set from make_queue until close empties them, and are read or changed only
  // under the mutex. The fields above it are not written after make_queue, so they are read
  // without the lock.
  std::optional<base::async::Sender<SessionRequest>> input;
  std::optional<OutputSender> output;
};

// There is no mutex here: recv and try_recv both change `partial` unlocked, so calls to them on
// one state must not overlap.
struct QueueReceiver::State {
  std::shared_ptr<const rt_common::ModelIoMetadata> io;
  base::async::Receiver<OutputEvent> events;
  // The outputs of requests whose last event has not come yet.
  std::unordered_map<uint64_t, Outputs, rt_common::IndexHash> partial;
  SessionHandles handles;
  SessionId id;
};

std::pair<Submitter, QueueReceiver> make_queue(Session session, uint32_t model_index) {
  const ModelDescription& model = internal::model_description(session.handles, model_index);
  auto submitter = std::make_shared<Submitter::State>();
  submitter->model_index = model_index;
  submitter->inputs = model.inputs;
  submitter->io = model.io;
  submitter->stopped = session.handles.stopped;
  submitter->id = session.id;
  submitter->input.emplace(std::move(session.input));
  submitter->output.emplace(std::move(session.output));
  // Braced initialisers are evaluated left to right, so model.io is copied before session.handles,
  // through which `model` was looked up, is moved away.
  auto receiver = std::make_shared<QueueReceiver::State>(
      QueueReceiver::State{model.io, std::move(session.output_receiver), {}, std::move(session.handles), session.id});
  return {Submitter(std::move(submitter)), QueueReceiver(std::move(receiver))};
}

Task<base::Result<void, RuntimeCoreError>> Submitter::submit(std::vector<RtBuffer> inputs, uint64_t tag) const {
  base::log::Span span(base::log::Level::Debug, "telemetry", "submit");
  span.field("name", "Submit").field("cat", "Runtime").field("submitter", "basic").field("span_type", "async");
  auto accepted = VL_CO_TRY(internal::accept_inputs(state_->inputs, std::move(inputs), true));
  std::optional<base::async::Sender<SessionRequest>> input;
  std::optional<OutputSender> output;
  {
    // The senders are copied so that the lock is gone before the co_await below; held across it,
    // the lock would block close while a send waits, and might be released on another thread. A
    // submit past this block goes on with its own copies even if close runs next.
    std::lock_guard lock(state_->mutex);
    input = state_->input;
    output = state_->output;
  }
  if (!input || !output) co_return base::unexpected(RuntimeCoreError(rt_common::core_error::SessionTerminated{}));
  SessionRequest request{std::move(accepted), std::nullopt, rt_common::tag_context(tag), std::move(*output),
                         state_->model_index};
  // Named before the await: see "Note: awaited temporaries" in base/async/task.h.
  auto sending = input->send(std::move(request));
  if (!co_await std::move(sending)) {
    co_return base::unexpected(RuntimeCoreError(rt_common::core_error::SessionTerminated{}));
  }
  co_return base::Result<void, RuntimeCoreError>();
}

Task<bool> Submitter::close() const {
  std::optional<OutputSender> output;
  {
    std::lock_guard lock(state_->mutex);
    state_->input.reset();
    output = std::move(state_->output);
    // A moved-from optional still counts as engaged, so without this reset a later submit would
    // find an output sender. The local one lives until the wait below is over.
    state_->output.reset();
  }
  co_return co_await wait_notified(kCloseTimeout, *state_->stopped);
}

const rt_common::ModelIoMetadata& Submitter::io() const { return *state_->io; }

namespace {

using ReceiveOutcome = base::Result<std::optional<Completion>, FailedRequest>;

// Takes one event in: the outcome of its request once this was the request's last event.
std::optional<ReceiveOutcome> absorb(QueueReceiver::State& state, OutputEvent event) {
  const uint64_t tag = rt_common::context_tag(event.context);
  // A failure ends the request at once: outputs gathered from its earlier events are dropped, and
  // the caller gets the tag with the error.
  if (!event.outputs) {
    state.partial.erase(tag);
    return ReceiveOutcome(
        base::unexpected(FailedRequest{tag, rt_common::into_runtime_core_error(std::move(event.outputs.error()))}));
  }
  // The first event of a tag creates its entry. For tag 7, an event with two buffers and `more`
  // set yields nothing yet; a following one with one buffer and `more` unset yields a Completion
  // of three buffers, in order of arrival.
  Outputs& collected = state.partial[tag];
  for (RtBuffer& output : *event.outputs) collected.push_back(std::move(output));
  if (event.more) return std::nullopt;
  Completion done{tag, std::move(collected)};
  // `collected` refers into this entry, so the erase must come after the move. It also lets the
  // same tag start afresh in a later request.
  state.partial.erase(tag);
  return ReceiveOutcome(std::optional<Completion>(std::move(done)));
}

}  // namespace

Task<ReceiveOutcome> QueueReceiver::recv() {
  while (std::optional<OutputEvent> event = co_await state_->events.recv()) {
    if (std::optional<ReceiveOutcome> outcome = absorb(*state_, std::move(*event))) co_return std::move(*outcome);
  }
  // The channel has ended: an empty Completion tells the caller so, and requests still in
  // `partial` are not reported.
  co_return ReceiveOutcome(std::optional<Completion>());
}

std::optional<ReceiveOutcome> QueueReceiver::try_recv() {
  for (;;) {
    base::Result<OutputEvent, base::async::TryRecvError> event = state_->events.try_recv();
    if (!event) {
      // Two kinds of nothing: an empty outer optional means no request is complete yet, though
      // events absorbed on the way stay in `partial` for the next call, while an outcome holding
      // an empty Completion means the channel has ended.
      if (event.error() == base::async::TryRecvError::Empty) return std::nullopt;
      return ReceiveOutcome(std::optional<Completion>());
    }
    if (std::optional<ReceiveOutcome> outcome = absorb(*state_, std::move(*event))) return outcome;
  }
}

Task<bool> QueueReceiver::close() const {
  const SessionHandles handles = state_->handles;
  (void)co_await send_command(handles.commands, kCloseCommand);
  // Outputs still on their way are refused: a request waiting for room in a full output queue
  // would hold the session's worker until someone received, and the session could not stop.
  // What is buffered stays receivable.
  state_->events.close();
  co_return co_await wait_notified(kCloseTimeout, *handles.stopped);
}

const rt_common::ModelIoMetadata& QueueReceiver::io() const { return *state_->io; }

}  // namespace rt_core
