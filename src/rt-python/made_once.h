// Something the module makes once per process on first use, under the interpreter lock: a
// class, a type, the objects of a built-in Python source. Making it allocates Python objects
// (an allocation may start a collection whose finalisers let the lock go) or imports (which
// let it go), so a static's guard would hold a second thread, the lock in its hand, while the
// making thread waits for the lock. Here a thread that finds another one making waits with the
// lock released; the making thread itself, called back while it makes (a finaliser of that
// collection calling into the module), gets a RuntimeError instead of waiting for itself.
#pragma once

#include <atomic>
#include <mutex>

#include "base/function_ref.h"

namespace rt_python {

class MadeOnce {
 public:
  // Runs `make` unless it has returned before; with the interpreter lock held (a Python
  // thread's, or a task thread's under WorkerLock). When `make` throws, the next call tries
  // again.
  void ensure(base::FunctionRef<void()> make);

 private:
  std::atomic<bool> made_{false};
  // The thread making it (the address of a thread-local of that thread), or none.
  std::atomic<const void*> maker_{nullptr};
  std::mutex mutex_;
};

}  // namespace rt_python
