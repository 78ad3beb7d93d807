#include "npu-executor-common/aten/module/worker_controls.h"

// Built with OpenMP where the compiler speaks libtorch's runtime (GCC: libgomp, the runtime of
// the torch wheel); elsewhere the workers are left as they are.
#if defined(_OPENMP) && defined(__x86_64__)
#include <omp.h>
#include <xmmintrin.h>

#include <atomic>
#endif

namespace velmora_aten {

#if defined(_OPENMP) && defined(__x86_64__)

namespace {

// The exception flags of the SSE register; the rest are its controls (rounding, flush-to-zero,
// denormals-are-zero, exception masks).
constexpr uint32_t kFlags = 0x003F;

uint32_t controls_of(uint32_t csr) { return csr & ~kFlags; }

// Workers that took part in a check and have ended since the process started. A team keeps
// its threads while none of them ends: libgomp starts new workers (which take the controls of
// the thread that starts them, whatever they are at that moment) only for a team larger than
// the threads it has, and a smaller team ends the threads it leaves out.
std::atomic<uint64_t> g_checked_workers_ended{0};

// Marks a worker that took part in a check: its end counts.
struct CheckedWorker {
  CheckedWorker() = default;
  CheckedWorker(const CheckedWorker&) = delete;
  CheckedWorker& operator=(const CheckedWorker&) = delete;
  ~CheckedWorker() {
    if (marked_) g_checked_workers_ended.fetch_add(1, std::memory_order_release);
  }
  void mark() { marked_ = true; }

 private:
  bool marked_ = false;
};
thread_local CheckedWorker t_checked_worker;

// The calling thread's team last found computing under `controls`, by its size and the count
// of checked workers ended before it was: one of them ended since, the team may have taken new
// threads started under other controls.
struct CheckedTeam {
  int size = 0;
  uint32_t controls = 0;
  uint64_t ended = 0;
};
thread_local CheckedTeam t_checked;

// A worker's own register while it computes under a caller's controls.
thread_local uint32_t t_own = 0;
thread_local bool t_swapped = false;

}  // namespace

WorkerControls::WorkerControls() noexcept {
  // Inside a parallel region libtorch computes inline, on this thread alone.
  if (omp_in_parallel() != 0) return;
  const int size = omp_get_max_threads();
  if (size <= 1) return;
  const uint32_t wanted = controls_of(_mm_getcsr());
  const uint64_t ended = g_checked_workers_ended.load(std::memory_order_acquire);
  if (t_checked.size == size && t_checked.controls == wanted && t_checked.ended == ended) return;
  std::atomic<bool> differed{false};
  // The same team as libtorch's regions: no num_threads clause, the thread's own count.
#pragma omp parallel
  {
    if (omp_get_thread_num() != 0) {
      t_checked_worker.mark();
      const uint32_t own = _mm_getcsr();
      if (controls_of(own) != wanted) {
        t_own = own;
        t_swapped = true;
        _mm_setcsr((own & kFlags) | wanted);
        differed.store(true, std::memory_order_relaxed);
      }
    }
  }
  if (differed.load(std::memory_order_relaxed)) {
    swapped_ = true;
    t_checked = {};
  } else {
    t_checked = {size, wanted, ended};
  }
}

WorkerControls::~WorkerControls() {
  if (!swapped_) return;
#pragma omp parallel
  {
    if (t_swapped) {
      _mm_setcsr(t_own);
      t_swapped = false;
    }
  }
}

#else

WorkerControls::WorkerControls() noexcept = default;
WorkerControls::~WorkerControls() { (void)swapped_; }

#endif

}  // namespace velmora_aten
