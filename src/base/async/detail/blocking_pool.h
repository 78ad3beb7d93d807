// Threads for calls that block (file reads, native-library calls): a thread is started
// when a job finds none idle, up to a limit, and ends after a while without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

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
  void work(std::list<std::thread>::iterator self);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<BlockingJob>> jobs_;
  std::list<std::thread> threads_;
  std::list<std::thread> ended_;  // threads that ended for want of work, to be joined
  std::size_t idle_ = 0;
  bool shutting_down_ = false;
};

}  // namespace base::async::detail
