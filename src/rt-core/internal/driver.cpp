#include "rt-core/internal/driver.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/semaphore.h"
#include "base/panic.h"
#include "rt-core/internal/lane.h"
#include "rt-core/internal/requests.h"

namespace rt_core::internal {

namespace {

using base::async::Receiver;
using base::async::Task;

RuntimeCoreError fatal(std::string message) {
  return rt_common::into_runtime_core_error(rt_common::runtime_error::FatalError{base::Report(std::move(message))});
}

// The expected inputs of a model. Sizes that do not fit, and tensor indices beyond 32 bits,
// are refused here, before any request can depend on them.
base::Result<ModelDescription, RuntimeCoreError> describe(const Model& model) {
  ModelDescription description;
  description.io = std::make_shared<const rt_common::ModelIoMetadata>(model.io());
  const auto& io = *description.io;
  for (std::size_t position = 0; position < io.inputs.size(); ++position) {
    const uint64_t index = io.inputs[position];
    if (index > std::numeric_limits<uint32_t>::max()) {
      return base::unexpected(
          fatal(fmt::format("tensor index {} of input {} does not fit in 32 bits", index, position)));
    }
    const auto tensor = io.tensors.find(index);
    if (tensor == io.tensors.end()) return base::unexpected(fatal("no entry found for key"));
    const std::optional<uint64_t> size = tensor->second.byte_size();
    if (!size || *size > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
      return base::unexpected(fatal(fmt::format("input {} of the model is too large to allocate", position)));
    }
    description.inputs.push_back({*size, static_cast<uint32_t>(index)});
  }
  return description;
}

struct LoadedSession {
  std::vector<std::shared_ptr<const Model>> models;
  std::vector<ModelDescription> descriptions;
};

base::Result<LoadedSession, RuntimeCoreError> load_session(const ModelLoader& loader,
                                                           const SessionDescription& description) {
  if (description.models.empty()) return base::unexpected(rt_common::core_error::ModelEmptyError{});
  LoadedSession loaded;
  for (const ModelRecord& record : description.models) {
    // A loader that stops fails this registration only, never the driver.
    auto model = [&]() -> base::Result<std::shared_ptr<const Model>, RuntimeCoreError> {
      try {
        return loader.load(record, description.settings);
      } catch (const base::Panic& panic) {
        return base::unexpected(fatal(panic.message()));
      } catch (const std::exception& error) {
        return base::unexpected(fatal(error.what()));
      }
    }();
    if (!model) return base::unexpected(std::move(model.error()));
    auto described = describe(**model);
    if (!described) return base::unexpected(std::move(described.error()));
    loaded.models.push_back(std::move(*model));
    loaded.descriptions.push_back(std::move(*described));
  }
  return loaded;
}

// The model's outputs for one request, or its failure; a broken request (which the session's
// runners and submitters never send) fails as a fatal error instead of stopping the driver.
base::Result<Outputs, RuntimeError> execute(const std::vector<std::shared_ptr<const Model>>& models,
                                            uint32_t model_index, std::vector<InputTensor> given,
                                            const std::optional<std::vector<uint64_t>>& output_selection) {
  if (model_index >= models.size()) return fatal_run_error(fmt::format("no model {} in the session", model_index));
  const Model& model = *models[model_index];
  std::vector<RtBuffer> inputs;
  inputs.reserve(given.size());
  for (InputTensor& input : given) inputs.push_back(std::move(input.buffer));
  base::Result<Outputs, RuntimeError> outputs = [&]() -> base::Result<Outputs, RuntimeError> {
    try {
      return model.run(std::move(inputs));
    } catch (const base::Panic& panic) {
      return fatal_run_error(panic.message());
    } catch (const std::exception& error) {
      return fatal_run_error(error.what());
    }
  }();
  return select_outputs(std::move(outputs), output_selection);
}

Task<void> send_when_room(OutputSender output, OutputEvent event, std::shared_ptr<const SessionLane> lane,
                          base::async::Permits slot) {
  auto sending = output.send(std::move(event));
  // A receiver that is gone no longer wants the outputs.
  (void)co_await std::move(sending);
  hand_on(lane, std::move(slot));
}

// Runs one request on a thread of the blocking pool, which also hands the outputs over: the
// request costs no hop through a task of the runtime unless the output buffer is full, when a
// task waits to send them. The slot goes back once the outputs are sent (or refused), after
// the calls queued in the lane meanwhile.
void start_request(base::async::Runtime& runtime, std::shared_ptr<const LoadedSession> session,
                   std::shared_ptr<const SessionLane> lane, SessionRequest request, base::async::Permits slot) {
  // The call runs whether or not its end is awaited.
  auto detached = base::async::spawn_blocking(runtime, [&runtime, session = std::move(session), lane = std::move(lane),
                                                        request = std::move(request),
                                                        slot = std::move(slot)]() mutable {
    auto outcome = execute(session->models, request.model_index, std::move(request.inputs), request.output_selection);
    // The session's models go before its slot: a stopped session keeps none.
    session.reset();
    auto sent = request.output.try_send(OutputEvent{std::move(request.context), std::move(outcome), false});
    // A receiver that is gone no longer wants the outputs.
    if (sent || sent.error().kind == base::async::TrySendErrorKind::Closed) {
      finish_turn(lane, std::move(slot));
      return;
    }
    base::async::spawn(runtime, send_when_room(std::move(request.output), std::move(sent.error().value),
                                               std::move(lane), std::move(slot)));
  });
}

struct SessionControl {
  std::shared_ptr<Receiver<SessionRequest>> input;
  std::shared_ptr<Receiver<uint8_t>> commands;
  std::shared_ptr<base::async::Notify> stopped;
};

Task<void> watch_commands(SessionControl control) {
  while (std::optional<uint8_t> command = co_await control.commands->recv()) {
    if (*command == kCloseCommand) control.input->close();
  }
}

// A session of no workers runs one request at a time.
std::size_t slot_count(uint32_t workers) { return std::max<uint32_t>(workers, 1); }

// The lane of a loaded session: the models that await, and the session's slots.
std::shared_ptr<const SessionLane> make_lane(const LoadedSession& session, uint32_t workers) {
  std::vector<std::shared_ptr<const AwaitingModel>> awaiting;
  for (const std::shared_ptr<const Model>& model : session.models) {
    awaiting.push_back(std::dynamic_pointer_cast<const AwaitingModel>(model));
  }
  return std::make_shared<const SessionLane>(std::move(awaiting), slot_count(workers));
}

// Serves requests, sharing the lane's slots with the requests run through it, until the input
// channel is closed (by the close command, the last sender, or the driver's shutdown) and
// every request of either kind has ended; then closes the slots, so that the lane refuses
// later requests, releases the session's and the lane's models, closes the output channel and
// raises the session's stop notification (whoever sees it finds the models gone).
Task<void> serve(std::shared_ptr<const LoadedSession> session, SessionControl control,
                 std::shared_ptr<const SessionLane> lane, uint32_t workers, OutputSender driver_output) {
  base::async::Runtime& runtime = base::async::Runtime::current();
  const base::async::Semaphore& slots = lane->slots();
  while (std::optional<SessionRequest> request = co_await control.input->recv()) {
    auto taking = slots.acquire(1);
    base::Result<base::async::Permits, base::async::AcquireError> slot = co_await std::move(taking);
    if (!slot) base::panic("the slots of a session were closed while it serves");
    start_request(runtime, session, lane, std::move(*request), std::move(*slot));
  }
  auto draining = slots.acquire(slot_count(workers));
  base::Result<base::async::Permits, base::async::AcquireError> drained = co_await std::move(draining);
  if (!drained) base::panic("the slots of a session were closed while it serves");
  slots.close();
  session.reset();
  lane->release_models(*drained);
  control.commands->close();
  // Every request has sent its outputs: the queue's receiver takes what is buffered and then
  // sees the end, also while a submitter left open still holds a sender.
  driver_output.close();
  {
    OutputSender released = std::move(driver_output);
  }
  control.stopped->notify_waiters();
}

// Fails a registration that ran out of memory; with no memory even for that, its caller finds
// the reply dropped.
void refuse(base::async::OneshotSender<RegisterReply> reply, const std::bad_alloc& error) noexcept {
  try {
    (void)std::move(reply).send(RegisterReply{base::unexpected(fatal(error.what()))});
  } catch (...) {
  }
}

}  // namespace

Task<void> drive(Receiver<DriverRequest> requests, DriverContext context) {
  std::vector<std::pair<SessionControl, base::async::JoinHandle<void>>> sessions;
  while (std::optional<DriverRequest> request = co_await requests.recv()) {
    if (std::holds_alternative<driver_request::Shutdown>(*request)) break;
    auto& registration = std::get<driver_request::Register>(*request);
    // A registration that runs out of memory fails alone; the driver serves on (had it ended,
    // the runtime could register nothing more and its shutdown would wait in vain).
    std::optional<base::async::Task<base::Result<LoadedSession, RuntimeCoreError>>> loading;
    try {
      loading.emplace(base::async::spawn_blocking([loader = context.loader, description = registration.description]() {
        return load_session(*loader, description);
      }));
    } catch (const std::bad_alloc& error) {
      refuse(std::move(registration.reply), error);
      continue;
    }
    std::optional<base::Result<LoadedSession, RuntimeCoreError>> loaded;
    try {
      loaded.emplace(co_await std::move(*loading));
    } catch (const std::bad_alloc& error) {
      loaded.emplace(base::unexpected(fatal(error.what())));
    }
    if (!*loaded) {
      (void)std::move(registration.reply).send(RegisterReply{base::unexpected(std::move(loaded->error()))});
      continue;
    }
    std::optional<SessionHandles> handles;
    try {
      auto shared = std::make_shared<const LoadedSession>(std::move(**loaded));
      auto [command_sender, command_receiver] = base::async::channel<uint8_t>(1);
      SessionControl control{std::make_shared<Receiver<SessionRequest>>(std::move(registration.input)),
                             std::make_shared<Receiver<uint8_t>>(std::move(command_receiver)),
                             std::make_shared<base::async::Notify>()};
      const uint32_t workers = registration.description.settings.worker_num;
      std::shared_ptr<const SessionLane> lane = make_lane(*shared, workers);
      handles.emplace(SessionHandles{command_sender, control.stopped,
                                     std::make_shared<const std::vector<ModelDescription>>(shared->descriptions),
                                     lane});
      // Only the sessions still serving are kept, so that a long-lived runtime holds nothing of
      // the runners and queues it closed. The room for this one is made before it starts.
      std::erase_if(sessions, [](const auto& entry) { return entry.second.is_finished(); });
      sessions.reserve(sessions.size() + 1);
      base::async::spawn(watch_commands(control));
      auto served =
          base::async::spawn(serve(shared, control, lane, workers, std::move(registration.description.output)));
      sessions.emplace_back(std::move(control), std::move(served));
    } catch (const std::bad_alloc& error) {
      refuse(std::move(registration.reply), error);
      continue;
    }
    // A registration whose caller is gone still runs: closing it is the caller's business.
    (void)std::move(registration.reply).send(RegisterReply{std::move(*handles)});
  }
  // Registrations that came after the shutdown find their reply slot dropped.
  requests.close();
  for (auto& [control, served] : sessions) control.input->close();
  for (auto& [control, served] : sessions) (void)co_await served.join();
  context.shutdown->notify_waiters();
}

}  // namespace rt_core::internal
