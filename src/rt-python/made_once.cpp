#include "rt-python/made_once.h"

#include "rt-python/interpreter_gate.h"

namespace rt_python {

void MadeOnce::ensure(base::FunctionRef<void()> make) {
  if (made_.load(std::memory_order_acquire)) return;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // The making thread may need the interpreter lock back to finish.
    const ReleasedLock released;
    lock.lock();
  }
  if (made_.load(std::memory_order_relaxed)) return;
  make();
  made_.store(true, std::memory_order_release);
}

}  // namespace rt_python
