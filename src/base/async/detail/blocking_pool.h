// Threads for calls that block (file reads, native-library calls): a thread is started
// when a job finds none idle, up to a limit, and ends after a while without work. A job goes
// to the thread that went idle last: calls made one after another keep waking the same
// thread, on a processor likely still awake with the thread's memory in its caches, where the
// thread idle longest would sit on one asleep for a while, which costs the wake-up several
// times over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base::async::detail {

class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
};

class BlockingPool {
 public:
  static constexpr std::size_t kMaxThreads = 512;
  static constexpr std::chrono::seconds kKeepAlive{10};

  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs the queued jobs to the end and joins the threads.
  ~BlockingPool();

  void submit(std::unique_ptr<BlockingJob> job);

 private:
  // An idle thread's place, where a job is handed to it.
  struct Idle {
    std::condition_variable wake;
    std::unique_ptr<BlockingJob> job;
  };

  void work(std::list<std::thread>::iterator self);

  std::mutex mutex_;
  std::vector<Idle*> idle_;                        // the thread idle longest first
  std::deque<std::unique_ptr<BlockingJob>> jobs_;  // jobs waiting while no thread is idle
  std::list<std::thread> threads_;
  std::list<std::thread> ended_;  // threads that ended for want of work, to be joined
  bool shutting_down_ = false;
};

}  // namespace base::async::detail
