#include "sprinter/sprint/sprinter_run.h"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <utility>

#include "sprinter/internal/span_task.h"

namespace sprinter {

namespace {

// The refusal of a run given no inputs or the wrong number of them.
std::optional<SprintError> count_error(const DataflowSprint& sprint, size_t given) {
  const size_t expected = sprint.input_tensors().size();
  if (expected == 0) return sprint_error::NoDirectRunWithEmptyInputs{};
  if (given == expected) return std::nullopt;
  const bool exact = given < expected;
  return sprint_error::BadSprintInputCount{expected, exact ? given : expected + 1, exact};
}

// The run on the calling thread, for a sprint that runs_now; none, having run nothing, when
// the sprint cannot or its unit is left to a task.
std::optional<SprintOutcome> run_sprint_on_calling_thread(const DataflowSprint& sprint, std::vector<Buffer>& inputs) {
  if (!sprint.runs_now()) return std::nullopt;
  std::optional<base::async::Permits> permit = sprint.try_permit();
  if (!permit) return std::nullopt;
  const base::log::Span span = detail::sprinter_span("run", "Sprinter::run");
  const base::log::SpanGuard entered = span.enter();
  if (std::optional<SprintError> refused = count_error(sprint, inputs.size())) {
    return base::unexpected(*std::move(refused));
  }
  std::optional<SprintOutcome> outcome = sprint.run_on_calling_thread(inputs, *std::move(permit));
  if (outcome && !*outcome) return base::unexpected(sprint.resolve_error_ids(std::move(*outcome).error()));
  return outcome;
}

// The run in a task, its answer from the sprint's mailbox.
base::async::Task<SprintOutcome> run_sprint_in_task(DataflowSprint& sprint, std::vector<Buffer> inputs) {
  base::log::Span span = detail::sprinter_span("run", "Sprinter::run");
  detail::SpanScope scope;
  if (span.is_enabled()) scope.enter(co_await boost::asio::this_coro::executor, span);
  if (std::optional<SprintError> refused = count_error(sprint, inputs.size())) {
    inputs.clear();
    co_return base::unexpected(*std::move(refused));
  }
  auto [postbox, receiver] = Postbox::create();
  // The ready supertasks run here, in this task, as far as one chain of them goes; the answer
  // is usually in the mailbox when they have.
  base::async::Task<void> started = sprint.run(std::move(inputs), postbox, span);
  co_await std::move(started);
  base::Result<SprintReply, base::async::TryRecvError> ready = receiver.try_recv();
  std::optional<SprintOutcome> outcome;
  if (ready) {
    outcome.emplace(std::move(ready->outcome));
  } else {
    auto receive = receiver.recv();
    base::Result<SprintReply, base::async::RecvError> received = co_await std::move(receive);
    if (!received) {
      co_return base::unexpected(
          SprintError(sprint_error::Run{SprinterRunError{supertask_error::Cancelled{}, nullptr}}));
    }
    outcome.emplace(std::move(received->outcome));
  }
  if (!*outcome) co_return base::unexpected(sprint.resolve_error_ids(std::move(*outcome).error()));
  co_return *std::move(outcome);
}

}  // namespace

base::async::Started<SprintOutcome> Sprinter::run(DataflowSprint& sprint, std::vector<Buffer> inputs,
                                                  base::async::RunsOn where) {
  if (where == base::async::RunsOn::CallingThread) {
    if (std::optional<SprintOutcome> outcome = run_sprint_on_calling_thread(sprint, inputs)) {
      return *std::move(outcome);
    }
  }
  return run_sprint_in_task(sprint, std::move(inputs));
}

}  // namespace sprinter
