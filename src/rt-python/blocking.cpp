#include "rt-python/blocking.h"

#include <nanobind/stl/string.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/async/runtime.h"
#include "base/panic.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/py_support.h"

namespace rt_python {

namespace {
thread_local PyObject* t_scoped_frame = nullptr;
// Set while a blocking call runs the interpreter's signal handlers in the middle of its wait.
thread_local bool t_in_signal_handlers = false;

// Why the calling thread cannot wait for a task, or null.
const char* wait_refusal() noexcept {
  // The waiting call's task is parked on this thread's own event loop, which a second wait
  // here could only run to the end of both.
  if (t_in_signal_handlers) {
    return "a signal handler that runs while a blocking call of velmora.native_runtime waits on this thread cannot "
           "make another one on it; let the handler raise or set a flag, or make the call from another thread";
  }
  // Python code runs on the task runtime's threads where they let go of Python objects (the
  // finalisers of inputs and contexts) and call back into Python.
  if (!base::async::may_block_here()) {
    return "velmora.native_runtime cannot make a blocking call on one of its own task threads, where this finaliser "
           "or callback runs; make the call from another thread";
  }
  return nullptr;
}

// Thrown by a wait that the thread cannot make; raised once the lock is back.
struct Refused {
  const char* why;
};

}  // namespace

void refuse_wait_here() {
  if (const char* why = wait_refusal()) raise(PyExc_RuntimeError, why);
}

CallerFrameScope::CallerFrameScope(PyObject* frame) : outer_(std::exchange(t_scoped_frame, frame)) {}
CallerFrameScope::~CallerFrameScope() { t_scoped_frame = outer_; }

namespace detail {

namespace {

// Thrown by the signal check to end the wait; the handler's exception stays with the thread
// until the lock is back.
struct Interrupted {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

}  // namespace

void run_released(PyObject* frame, base::FunctionRef<void(const ReleasedWait&)> work) {
  run_released(frame, base::async::shared_runtime(), work);
}

void run_released(PyObject* frame, base::async::Runtime& runtime, base::FunctionRef<void(const ReleasedWait&)> work) {
  Interrupted interrupted;
  bool was_interrupted = false;
  const char* refused = nullptr;
  // A refused wait's task, never started: what it holds goes once the lock is back.
  std::optional<base::async::Task<void>> not_started;
  {
    const ReleasedLock released;
    const auto check_signals = [&] {
      const WorkerLock locked;
      if (!locked.held()) return;
      t_in_signal_handlers = true;
      const int failed = PyErr_CheckSignals();
      t_in_signal_handlers = false;
      if (failed != 0) {
        PyErr_Fetch(&interrupted.type, &interrupted.value, &interrupted.traceback);
        throw interrupted;
      }
    };
    // The tasks' steps run on this thread: the frame is theirs through the thread's scope.
    const CallerFrameScope caller(frame);
    const auto wait = [&](base::async::Task<void> task) {
      if (const char* why = wait_refusal()) {
        not_started.emplace(std::move(task));
        throw Refused{why};
      }
      base::async::block_on(runtime, std::move(task), std::chrono::seconds(1), check_signals);
    };
    try {
      work(wait);
    } catch (const Interrupted&) {
      was_interrupted = true;
    } catch (const Refused& refusal) {
      refused = refusal.why;
    }
  }
  if (refused) {
    not_started.reset();
    raise(PyExc_RuntimeError, refused);
  }
  if (was_interrupted) {
    PyErr_Restore(interrupted.type, interrupted.value, interrupted.traceback);
    throw nb::python_error();
  }
}

}  // namespace detail

namespace {

struct Location {
  std::string file;
  int32_t line = 0;
};

// The file and the executing line of `frame`; none when either cannot be read.
std::optional<Location> frame_location(nb::handle frame) {
  try {
    return Location{nb::cast<std::string>(frame.attr("f_code").attr("co_filename")),
                    nb::cast<int32_t>(frame.attr("f_lineno"))};
  } catch (const nb::python_error&) {
    return std::nullopt;
  } catch (const nb::cast_error&) {
    return std::nullopt;
  }
}

}  // namespace

void warn_with_caller_frame(nb::handle category, const std::string& message) {
  if (message.find('\0') != std::string::npos) base::panic("Message contains interior nul bytes");
  const std::optional<Location> location = t_scoped_frame != nullptr ? frame_location(t_scoped_frame) : std::nullopt;
  int failed = 0;
  if (location) {
    if (location->file.find('\0') != std::string::npos) base::panic("Filename contains interior nul bytes");
    failed =
        PyErr_WarnExplicit(category.ptr(), message.c_str(), location->file.c_str(), location->line, nullptr, nullptr);
  } else {
    failed = PyErr_WarnEx(category.ptr(), message.c_str(), 1);
  }
  if (failed != 0) throw nb::python_error();
}

void warn_after_blocking_call(nb::handle category, const std::string& message) {
  const CallerFrameScope caller(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  warn_with_caller_frame(category, message);
}

void set_closing_signatures(nb::handle cls) {
  set_method_signature(cls, "close", "($self)");
  set_method_signature(cls, "__enter__", "($self)");
  set_method_signature(cls, "__exit__", "($self, exc_type, exc_value, traceback)");
}

void set_async_closing_signatures(nb::handle cls) {
  set_method_signature(cls, "close", "($self)");
  set_method_signature(cls, "__aenter__", "($self)");
  set_method_signature(cls, "__aexit__", "($self, exc_type, exc_value, traceback)");
}

}  // namespace rt_python
