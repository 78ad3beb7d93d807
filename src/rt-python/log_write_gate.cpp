#include "rt-python/log_write_gate.h"

#include <Python.h>
#include <poll.h>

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
  // The lock stays with a thread that is not the interpreter's or while the interpreter goes
  // away: a thread taking it back then would be ended inside the write.
  if (fd < 0 || !Py_IsInitialized() || finalizing() || PyGILState_Check() == 0 || !would_wait(fd)) {
    write();
    return;
  }
  PyThreadState* released = PyEval_SaveThread();
  write();
  PyEval_RestoreThread(released);
}

}  // namespace

void install_log_write_gate() { telemetry::set_log_write_gate(&write_with_lock_released_while_waiting); }

}  // namespace rt_python
