// A mutex whose lock spins for a while before it sleeps: for the cores of primitives that many
// runtime threads take for short moments at about the same time (a step's replies all sending
// their next requests into one channel). A plain mutex puts each thread that finds it held to
// sleep in the kernel, and its holder then wakes it: tens of microseconds for what the holder
// is done with in one or two. The adaptive mutex's own spin gives up after well under a
// microsecond, less than a holder that moves a thread's gathered messages into a channel
// holds it, so that threads queued behind two or three holders slept all the same: the lock
// spins here for up to kSpinTime first, and only then sleeps as a plain one does.
#pragma once

#include <pthread.h>

namespace base::async::detail {

class SpinningMutex {
 public:
  SpinningMutex() noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;
  ~SpinningMutex() { pthread_mutex_destroy(&mutex_); }

  void lock() noexcept {
    if (pthread_mutex_trylock(&mutex_) != 0) lock_contended();
  }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  // Spins, trying the lock now and then, for up to kSpinTime; then waits for it.
  void lock_contended() noexcept;

  pthread_mutex_t mutex_;
};

}  // namespace base::async::detail
