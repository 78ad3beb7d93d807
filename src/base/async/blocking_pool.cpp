#include "base/async/detail/blocking_pool.h"

#include <utility>

namespace base::async::detail {

BlockingPool::~BlockingPool() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    threads.splice(threads.end(), threads_);
    threads.splice(threads.end(), ended_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void BlockingPool::submit(std::unique_ptr<BlockingJob> job) {
  std::list<std::thread> ended;
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  ended.swap(ended_);
  if (jobs_.size() <= idle_ || threads_.size() >= kMaxThreads) {
    lock.unlock();
    wake_.notify_one();
  } else {
    auto self = threads_.emplace(threads_.end());
    *self = std::thread([this, self] { work(self); });
    lock.unlock();
  }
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
    ++idle_;
    const bool woken = wake_.wait_for(lock, kKeepAlive, [&] { return !jobs_.empty() || shutting_down_; });
    --idle_;
    if (!woken) {
      // Idle too long: leave, to be joined by the next submit or the destructor.
      ended_.splice(ended_.end(), threads_, self);
      return;
    }
  }
}

}  // namespace base::async::detail
