// Task runtimes: threads that run the tasks of base/async/task.h, their timers and I/O,
// and a pool of threads for calls that block.
//
// One shared multi-threaded runtime serves the process (shared_runtime(), built on first
// use, never shut down); components that need their own build private ones. An idle
// runtime sleeps: no thread spins.
//
// Dropping a private runtime cancels its tasks, waits until they have ended (a task ends at
// its next await after the cancellation), then joins its threads and its blocking pool. In a
// forked child, a runtime started before the fork is dropped without a look at its threads,
// which are in the parent alone.
#pragma once

#include <cstddef>
#include <memory>

#include "base/async/detail/asio_fwd.h"

namespace base::async {

class Runtime {
 public:
  // `worker_threads` threads run the tasks (0: one per processor the process may run on, so a
  // process pinned to a few cores does not time-share more threads than it has cores); 1 makes
  // a single-threaded runtime, whose tasks never run at the same time.
  explicit Runtime(std::size_t worker_threads = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  std::size_t worker_threads() const;

  // An executor of the runtime's threads, for timers and I/O objects that no task owns.
  boost::asio::any_io_executor executor() const;

  // The runtime of the task running on this thread, also inside block_on; a Panic where
  // no task runs.
  static Runtime& current();

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide multi-threaded runtime.
Runtime& shared_runtime();

// Whether the calling thread may block on a task (block_on): it runs no task, works for no
// runtime and is not inside block_on already.
bool may_block_here() noexcept;

}  // namespace base::async
