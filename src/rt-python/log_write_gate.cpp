#include "rt-python/log_write_gate.h"

#include <Python.h>
#include <poll.h>

#include "rt-python/interpreter_gate.h"
#include "telemetry/log_output.h"

namespace rt_python {

namespace {

bool finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether a write at `fd` would wait for room now: a full pipe or terminal, not a file.
bool would_wait(int fd) {
  pollfd writable{fd, POLLOUT, 0};
  return ::poll(&writable, 1, 0) == 0;
}

void write_with_lock_released_while_waiting(int fd, base::FunctionRef<void()> write) {
  // The lock stays with a thread that does not hold it, and while the interpreter goes away
  // (the thread that ends it must not let it go in the middle of its exit hooks).
  if (fd < 0 || !Py_IsInitialized() || finalizing() || !holds_interpreter_lock() || !would_wait(fd)) {
    write();
    return;
  }
  // Taken back through the module's gate, as every wait of the module does: a daemon thread
  // that comes back once the interpreter has ended stays parked rather than being ended
  // inside the write.
  const ReleasedLock released;
  write();
}

}  // namespace

void install_log_write_gate() { telemetry::set_log_write_gate(&write_with_lock_released_while_waiting); }

}  // namespace rt_python
