// The blocking bridge: a native task run to completion on the calling Python thread with the
// interpreter lock released, interruptible by the interpreter's signal handlers (Ctrl-C), and
// warnings from native code attributed to the Python line that made the call.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <type_traits>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/function_ref.h"

namespace rt_python {

namespace nb = nanobind;

namespace detail {

// Waits for a task on a thread that has released the interpreter lock (see run_released).
using ReleasedWait = base::FunctionRef<void(base::async::Task<void>)>;

// Runs `work` on the calling thread with the interpreter lock released (ReleasedLock) and
// `frame` (or none) as the thread's caller frame (CallerFrameScope). `work` may wait for tasks
// through the wait it is given: once a second the lock is taken to run pending signal
// handlers, until the interpreter's exit hooks have run; an exception from one abandons the
// task and ends `work`, and is raised once the lock is back.
void run_released(PyObject* frame, base::FunctionRef<void(const ReleasedWait&)> work);
// The same with the tasks on `runtime`.
void run_released(PyObject* frame, base::async::Runtime& runtime, base::FunctionRef<void(const ReleasedWait&)> work);

template <class T>
base::async::Task<void> store_into(base::async::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

// Raises RuntimeError where the calling thread cannot wait for a task: in a signal handler that
// a blocking call of this thread runs in the middle of its wait (that call's task waits on the
// thread's own event loop), or on a thread of a task runtime (a finaliser or callback that runs
// there). Called with the interpreter lock held before a wait; the waits of run_released and
// block_on_released check it themselves.
void refuse_wait_here();

// Called with the interpreter lock held; the task's result, its exception, or the exception of
// a signal handler. Work the task spawns runs on `runtime`.
template <class T>
T block_on_released(base::async::Runtime& runtime, base::async::Task<T> task) {
  nb::object frame = nb::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  if constexpr (std::is_void_v<T>) {
    detail::run_released(frame.ptr(), runtime, [&](const detail::ReleasedWait& wait) { wait(std::move(task)); });
  } else {
    std::optional<T> out;
    detail::run_released(frame.ptr(), runtime,
                         [&](const detail::ReleasedWait& wait) { wait(detail::store_into(std::move(task), out)); });
    return std::move(*out);
  }
}

// The same on the shared task runtime.
template <class T>
T block_on_released(base::async::Task<T> task) {
  return block_on_released(base::async::shared_runtime(), std::move(task));
}

// The caller frame of warnings issued on this thread, for as long as the scope lives: the
// frame of the Python call whose task runs its steps here (a blocking call) or whose outcome is
// made here (an asynchronous call's completion). The call keeps the frame alive.
class CallerFrameScope {
 public:
  explicit CallerFrameScope(PyObject* frame);
  ~CallerFrameScope();
  CallerFrameScope(const CallerFrameScope&) = delete;
  CallerFrameScope& operator=(const CallerFrameScope&) = delete;

 private:
  PyObject* outer_;
};

// Issues a warning of `category` with `message`, called with the interpreter lock held. Inside
// a CallerFrameScope it carries the file and line of the Python caller; elsewhere it goes to
// the innermost running Python frame. Raises what the warning machinery raised (a filter that
// turns the warning into an error).
void warn_with_caller_frame(nb::handle category, const std::string& message);
// The warning of a blocking call issued once its task has ended (a close that ran late, one
// made to fail): attributed as inside the call's task, to the Python code that made the call.
void warn_after_blocking_call(nb::handle category, const std::string& message);

// The text signatures of `close`, `__enter__` and `__exit__` of the blocking classes.
void set_closing_signatures(nb::handle cls);
// The same for `close`, `__aenter__` and `__aexit__` of the asynchronous classes.
void set_async_closing_signatures(nb::handle cls);

}  // namespace rt_python
