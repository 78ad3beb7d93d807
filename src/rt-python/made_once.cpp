#include "rt-python/made_once.h"

#include "rt-python/interpreter_gate.h"
#include "rt-python/py_support.h"

namespace rt_python {

namespace {

// Its address names the calling thread.
thread_local const char t_thread_mark = 0;

constexpr const char* kMadeReentered =
    "velmora.native_runtime was called again by a finaliser or callback that ran while this thread was still "
    "setting up for the call that started it; make the call again once that one has returned";

}  // namespace

void MadeOnce::ensure(base::FunctionRef<void()> make) {
  if (made_.load(std::memory_order_acquire)) return;
  // Waiting here would be waiting for this very thread, which is inside `make` further up.
  if (maker_.load(std::memory_order_relaxed) == &t_thread_mark) raise(PyExc_RuntimeError, kMadeReentered);
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // The making thread may need the interpreter lock back to finish.
    const ReleasedLock released;
    lock.lock();
  }
  if (made_.load(std::memory_order_relaxed)) return;
  struct Making {
    std::atomic<const void*>& maker;
    ~Making() { maker.store(nullptr); }
  } making{maker_};
  maker_.store(&t_thread_mark);
  make();
  made_.store(true, std::memory_order_release);
}

}  // namespace rt_python
