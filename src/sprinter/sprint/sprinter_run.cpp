#include "sprinter/sprint/sprinter_run.h"

#include <utility>

#include "sprinter/internal/span_task.h"

namespace sprinter {

namespace {

base::async::Task<SprintOutcome> run_checked(Executor& executor, std::vector<Buffer> inputs, base::log::Span span) {
  const size_t expected = executor.input_tensors().size();
  if (expected == 0) co_return base::unexpected(SprintError(sprint_error::NoDirectRunWithEmptyInputs{}));
  if (inputs.size() != expected) {
    const bool exact = inputs.size() < expected;
    const size_t actual = exact ? inputs.size() : expected + 1;
    inputs.clear();
    co_return base::unexpected(SprintError(sprint_error::BadSprintInputCount{expected, actual, exact}));
  }
  auto [postbox, receiver] = Postbox::create();
  // The ready supertasks run here, in this task, as far as one chain of them goes.
  base::async::Task<void> started = executor.run_here(std::move(inputs), postbox, std::move(span));
  co_await std::move(started);
  auto receive = receiver.recv();
  base::Result<SprintReply, base::async::RecvError> received = co_await std::move(receive);
  if (!received) {
    co_return base::unexpected(SprintError(sprint_error::Run{SprinterRunError{supertask_error::Cancelled{}, nullptr}}));
  }
  SprintOutcome outcome = std::move(received->outcome);
  if (!outcome) co_return base::unexpected(executor.resolve_error_ids(std::move(outcome).error()));
  co_return outcome;
}

}  // namespace

base::async::Task<SprintOutcome> Sprinter::run(Executor& executor, std::vector<Buffer> inputs) {
  base::log::Span span = detail::sprinter_span("run", "Sprinter::run");
  base::async::Task<SprintOutcome> checked = run_checked(executor, std::move(inputs), span);
  base::async::Task<SprintOutcome> spanned = detail::in_span(std::move(span), std::move(checked));
  co_return co_await std::move(spanned);
}

}  // namespace sprinter
