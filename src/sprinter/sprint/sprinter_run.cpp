#include "sprinter/sprint/sprinter_run.h"

#include <utility>

namespace sprinter {

base::async::Task<SprintOutcome> Sprinter::run(Executor& executor, std::vector<Buffer> inputs) {
  const size_t expected = executor.input_tensors().size();
  if (expected == 0) co_return base::unexpected(SprintError(sprint_error::NoDirectRunWithEmptyInputs{}));
  if (inputs.size() != expected) {
    const bool exact = inputs.size() < expected;
    const size_t actual = exact ? inputs.size() : expected + 1;
    inputs.clear();
    co_return base::unexpected(SprintError(sprint_error::BadSprintInputCount{expected, actual, exact}));
  }
  auto [postbox, receiver] = Postbox::create();
  executor.run(std::move(inputs), postbox);
  auto receive = receiver.recv();
  base::Result<SprintReply, base::async::RecvError> received = co_await std::move(receive);
  if (!received) {
    co_return base::unexpected(SprintError(sprint_error::Run{SprinterRunError{supertask_error::Cancelled{}, nullptr}}));
  }
  SprintOutcome outcome = std::move(received->outcome);
  if (!outcome) co_return base::unexpected(executor.resolve_error_ids(std::move(outcome).error()));
  co_return outcome;
}

}  // namespace sprinter
