#include "base/async/detail/blocking_pool.h"

#include <algorithm>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "base/panic.h"

namespace base::async::detail {

BlockingPool::~BlockingPool() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    threads.splice(threads.end(), threads_);
    threads.splice(threads.end(), ended_);
    for (Idle* idle : idle_) idle->wake.notify_one();
  }
  for (std::thread& thread : threads) thread.join();
}

void BlockingPool::submit(std::unique_ptr<BlockingJob> job) {
  std::list<std::thread> ended;
  std::unique_lock lock(mutex_);
  ended.swap(ended_);
  if (!idle_.empty()) {
    Idle* woken = idle_.back();
    idle_.pop_back();
    woken->job = std::move(job);
    // Under the lock: once it is let go, the woken thread may run the job and end.
    woken->wake.notify_one();
  } else {
    jobs_.push_back(std::move(job));
    if (threads_.size() < kMaxThreads) {
      std::optional<std::list<std::thread>::iterator> self;
      bool refused = false;  // by the system, rather than for want of memory
      try {
        self = threads_.emplace(threads_.end());
        // Room on the idle list for every thread, so that a thread going idle never allocates.
        idle_.reserve(threads_.size());
        **self = std::thread([this, it = *self] { work(it); });
        self.reset();
      } catch (const std::system_error&) {
        refused = true;
      } catch (const std::bad_alloc&) {
      }
      if (self || threads_.empty()) {
        // The system refused a thread, or no memory was left for it: a busy thread of the
        // pool takes the job when it is free; without one, the job is refused.
        if (self) threads_.erase(*self);
        if (threads_.empty()) {
          std::unique_ptr<BlockingJob> dropped = std::move(jobs_.back());
          jobs_.pop_back();
          lock.unlock();
          for (std::thread& thread : ended) thread.join();
          if (refused) panic("failed to spawn thread");
          throw std::bad_alloc();
        }
      }
    }
  }
  lock.unlock();
  for (std::thread& thread : ended) thread.join();
}

void BlockingPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      std::unique_ptr<BlockingJob> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    if (shutting_down_) return;
    Idle idle;
    idle_.push_back(&idle);
    const bool woken = idle.wake.wait_for(lock, kKeepAlive, [&] { return idle.job != nullptr || shutting_down_; });
    if (idle.job) {
      // Handed over (submit took this place off the idle list).
      std::unique_ptr<BlockingJob> job = std::move(idle.job);
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    std::erase(idle_, &idle);
    if (!woken) {
      // Idle too long: leave, to be joined by the next submit or the destructor.
      ended_.splice(ended_.end(), threads_, self);
      return;
    }
  }
}

}  // namespace base::async::detail
