// One step of a task: a function that the task's strand runs once, in its order, and frees.
// A wait that completes hands its handler to the waiting task as such a step, without the
// type-erased function and the executor conversions of a deferral through the task's
// any_io_executor (task_executor.h keeps the strand).
#pragma once

#include <memory>

#include "base/async/detail/asio_fwd.h"

namespace base::async::detail {

struct TaskContext;

class TaskStep {
 public:
  TaskStep() = default;
  TaskStep(const TaskStep&) = delete;
  TaskStep& operator=(const TaskStep&) = delete;
  virtual ~TaskStep() = default;

  // Runs the function and frees the step (before the call, so the memory can be reused).
  virtual void run() = 0;

  TaskStep* next = nullptr;
};

// Queues `step` after the queued steps of the task whose executor, counting work, `executor`
// is, to run in that task's context and never inline, as a deferral of the step's function
// on `executor` would: true, and the task's strand owns the step. False, with nothing done, on
// an executor of another kind (or of a runtime of one thread, whose tasks have no strand).
bool defer_task_step(const boost::asio::any_io_executor& executor, TaskStep* step,
                     std::shared_ptr<const TaskContext>& context);

// Calls `call(argument)` with `context` as the thread's current task and span, as a step of
// that task runs.
void run_in_task(const std::shared_ptr<const TaskContext>& context, void (*call)(void*), void* argument);

}  // namespace base::async::detail
