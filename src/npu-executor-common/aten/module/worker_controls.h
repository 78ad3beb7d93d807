// The floating-point controls of libtorch's workers for the time of one call. An operation that
// libtorch runs in parallel computes its parts on the OpenMP team of the calling thread, whose
// workers keep the controls they were started with: those of whoever first ran a parallel
// operation on that thread (a user's thread that had turned flush-to-zero on, say). The caller
// computes its part under the executor's fixed environment; without this the other parts of
// the same result would follow the user's switches.
#pragma once

#include <cstdint>

namespace velmora_aten {

// While it lives, the workers of the calling thread's team compute under the calling thread's
// rounding and subnormal controls; each gets its own back after. A team found computing under
// them already is remembered for the thread (by its size and the controls, until one of the
// workers checked ends and the team may take new threads), so the common case costs no
// parallel region.
class WorkerControls {
 public:
  WorkerControls() noexcept;
  ~WorkerControls();
  WorkerControls(const WorkerControls&) = delete;
  WorkerControls& operator=(const WorkerControls&) = delete;

 private:
  bool swapped_ = false;  // some worker runs under the caller's controls, its own kept
};

}  // namespace velmora_aten
