// Native threads and the interpreter lock at the interpreter's end. Once the interpreter
// finalises, a thread that asks for the lock is ended inside native code (by a forced unwind
// that native frames do not survive), so every way this module takes the lock on a thread
// other than the one that runs the exit hooks goes through a gate that the module's exit hook
// closes: it waits for the threads inside and lets no more in.
#pragma once

#include <Python.h>

namespace rt_python {

// Closes the gate; called by the module's exit hook, with the interpreter lock held.
void close_interpreter_gate();

// For an exception that reached a binding without an exception_ptr of its own (a foreign one),
// while it is being handled: when it is the forced unwind by which the finalising interpreter
// ends a thread that wanted the lock back in the middle of a call of this module (a daemon
// thread running Python code for the call), the thread stays parked there until the process
// ends, as one coming back through the closed gate does, rather than being taken for a C++
// exception to translate. Any other foreign exception goes on as it was.
void park_if_ended_by_interpreter();

// Whether the calling thread holds the interpreter lock right now: the thread state that runs
// is its own. Such a thread needs no gate to use the interpreter.
inline bool holds_interpreter_lock() {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* const running = PyThreadState_GetUnchecked();
#else
  PyThreadState* const running = _PyThreadState_UncheckedGet();
#endif
  return running != nullptr && running == PyGILState_GetThisThreadState();
}

// The interpreter lock for a thread of the task runtime, when the gate lets it in; what the
// worker would have done under the lock is left to the interpreter when it does not.
class WorkerLock {
 public:
  WorkerLock();
  ~WorkerLock();
  WorkerLock(const WorkerLock&) = delete;
  WorkerLock& operator=(const WorkerLock&) = delete;

  bool held() const { return entered_; }

 private:
  bool entered_;
  PyGILState_STATE state_{};
};

// The interpreter lock released by the calling Python thread for a wait, taken back when the
// scope ends. A thread that comes back after the gate has closed (a daemon thread at the
// interpreter's exit) stays parked in native code until the process ends, unless it is inside
// a WorkerLock, which the closing waits for.
class ReleasedLock {
 public:
  ReleasedLock();
  ~ReleasedLock();
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace rt_python
