// One step of a task: a function that the task's strand runs once, in its order, and frees.
// A wait that completes hands its handler to the waiting task as such a step, without the
// type-erased function and the executor conversions of a deferral through the task's
// any_io_executor (task_executor.h keeps the strand).
#pragma once

#include <cstddef>
#include <memory>

#include "base/async/detail/asio_fwd.h"
#include "base/async/detail/step_memory.h"

namespace base::async::detail {

struct TaskContext;

class TaskStep {
 public:
  TaskStep() = default;
  TaskStep(const TaskStep&) = delete;
  TaskStep& operator=(const TaskStep&) = delete;
  virtual ~TaskStep() = default;

  // Steps come and go with every wait: their memory is kept per thread.
  static void* operator new(std::size_t size) { return allocate_step_memory(size); }
  static void operator delete(void* memory, std::size_t size) { free_step_memory(memory, size); }

  // Runs the function and frees the step (before the call, so the memory can be reused).
  virtual void run() = 0;

  TaskStep* next = nullptr;
};

// Calls `call(argument)` with `context` as the thread's current task and span, as a step of
// that task runs.
void run_in_task(const TaskContext& context, void (*call)(void*), void* argument);

}  // namespace base::async::detail
