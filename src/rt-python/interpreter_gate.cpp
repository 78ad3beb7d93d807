#include "rt-python/interpreter_gate.h"

#include <cxxabi.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace rt_python {

namespace {

class InterpreterGate {
 public:
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) left_.notify_all();
  }
  // With the interpreter lock held, which the threads inside may be waiting for.
  void close() {
    PyThreadState* state = PyEval_SaveThread();
    {
      std::unique_lock lock(mutex_);
      closed_ = true;
      closer_ = std::this_thread::get_id();
      left_.wait(lock, [&] { return inside_ == 0; });
    }
    PyEval_RestoreThread(state);
  }
  // The thread that closed the gate runs the interpreter's end, which it may take part in.
  bool closed_by_this_thread() {
    std::lock_guard lock(mutex_);
    return closed_ && closer_ == std::this_thread::get_id();
  }
  // The gate of a forked child, where the forking thread is the only one: it is inside as often
  // as that thread is, and none of the parent's other threads holds its mutex.
  InterpreterGate* forked(int64_t inside) const {
    auto* gate = new InterpreterGate();
    gate->closed_ = closed_;
    gate->closer_ = closer_;
    gate->inside_ = inside;
    return gate;
  }

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool closed_ = false;
  std::thread::id closer_;
  int64_t inside_ = 0;
};

// The WorkerLocks this thread is inside: the gate does not close before they end.
thread_local int t_inside_gate = 0;

InterpreterGate* g_gate = nullptr;

InterpreterGate& interpreter_gate() {
  static const bool made = [] {
    g_gate = new InterpreterGate();
    // The parent's gate, copied as the fork found it, may count threads of the parent inside
    // (the closing at the child's exit would wait for them forever) or be locked by one.
    pthread_atfork(nullptr, nullptr, [] { g_gate = g_gate->forked(t_inside_gate); });
    return true;
  }();
  (void)made;
  return *g_gate;
}

[[noreturn]] void park_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void close_interpreter_gate() { interpreter_gate().close(); }

void park_if_ended_by_interpreter() {
  try {
    throw;
  } catch (const abi::__forced_unwind&) {
    park_forever();
  }
}

WorkerLock::WorkerLock() : entered_(interpreter_gate().enter()) {
  if (!entered_) return;
  ++t_inside_gate;
  state_ = PyGILState_Ensure();
}

WorkerLock::~WorkerLock() {
  if (!entered_) return;
  PyGILState_Release(state_);
  --t_inside_gate;
  interpreter_gate().leave();
}

ReleasedLock::ReleasedLock() : state_(PyEval_SaveThread()) {}

ReleasedLock::~ReleasedLock() {
  InterpreterGate& gate = interpreter_gate();
  if (gate.enter()) {
    PyEval_RestoreThread(state_);
    gate.leave();
  } else if (gate.closed_by_this_thread() || t_inside_gate > 0) {
    // The closing thread waits for this one to leave the gate, the interpreter untouched.
    PyEval_RestoreThread(state_);
  } else {
    park_forever();
  }
}

}  // namespace rt_python
