#include "base/async/detail/spinning_mutex.h"

#include <chrono>

#include "base/spin_pause.h"

namespace base::async::detail {

namespace {

// Several holders' worth of moving a thread's gathered messages into a channel.
constexpr std::chrono::microseconds kSpinTime{20};
// Pauses between two tries of the lock, and tries between two looks at the clock.
constexpr unsigned kPausesPerTry = 8;
constexpr unsigned kTriesPerLook = 8;

}  // namespace

void SpinningMutex::lock_contended() noexcept {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (unsigned tries = 1;; ++tries) {
    for (unsigned k = 0; k < kPausesPerTry; ++k) base::spin_pause();
    if (pthread_mutex_trylock(&mutex_) == 0) return;
    if (tries % kTriesPerLook == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  pthread_mutex_lock(&mutex_);
}

}  // namespace base::async::detail
