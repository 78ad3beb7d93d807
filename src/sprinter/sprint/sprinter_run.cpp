#include "sprinter/sprint/sprinter_run.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "sprinter/internal/span_task.h"

namespace sprinter {

base::async::Task<SprintOutcome> Sprinter::run(Executor& executor, std::vector<Buffer> inputs) {
  base::log::Span span = detail::sprinter_span("run", "Sprinter::run");
  detail::SpanScope scope;
  if (span.is_enabled()) scope.enter(co_await boost::asio::this_coro::executor, span);
  const size_t expected = executor.input_tensors().size();
  if (expected == 0) co_return base::unexpected(SprintError(sprint_error::NoDirectRunWithEmptyInputs{}));
  if (inputs.size() != expected) {
    const bool exact = inputs.size() < expected;
    const size_t actual = exact ? inputs.size() : expected + 1;
    inputs.clear();
    co_return base::unexpected(SprintError(sprint_error::BadSprintInputCount{expected, actual, exact}));
  }
  auto [postbox, receiver] = Postbox::create();
  // The ready supertasks run here, in this task, as far as one chain of them goes; the answer
  // is usually in the mailbox when they have.
  base::async::Task<void> started = executor.run_here(std::move(inputs), postbox, span);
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
  if (!*outcome) co_return base::unexpected(executor.resolve_error_ids(std::move(*outcome).error()));
  co_return *std::move(outcome);
}

}  // namespace sprinter
