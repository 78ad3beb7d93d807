// The io_uring of a device worker: operations placed in its submission queue in blocks,
// completions reaped on the thread that owns the ring and handed to their operations.
//
// The ring owns every submitted operation until its completion has arrived, whatever
// became of whoever submitted it: an abandoned transfer keeps its buffer, its file and its
// command payload alive until the kernel is done with them. Completions signal an eventfd,
// so the thread that drives the ring sleeps while nothing completes.
#pragma once

#include <liburing.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/fork_executor.h"
#include "base/async/task.h"
#include "base/io_error.h"
#include "base/result.h"

namespace hal2 {

// One operation for the kernel: its submission entry (the user-data word is the ring's) and
// whatever it uses until its completion.
class RingOp {
 public:
  explicit RingOp(const io_uring_sqe& entry) : entry_(entry) {}
  RingOp(const RingOp&) = delete;
  RingOp& operator=(const RingOp&) = delete;
  virtual ~RingOp() = default;

  io_uring_sqe& entry() noexcept { return entry_; }
  const io_uring_sqe& entry() const noexcept { return entry_; }

  // Takes the completion's result (a byte count, a descriptor or -errno); called once, on
  // the ring's thread. The ring destroys the op right after.
  virtual void complete(int32_t res) = 0;

 private:
  io_uring_sqe entry_;
};

class Ring {
 public:
  struct Options {
    unsigned entries = 2048;
    // Kernel-side submission polling; the polling thread sleeps after `polling_idle_ms`
    // without submissions.
    bool kernel_polling = true;
    unsigned polling_idle_ms = 1000;
  };

  // A ring with those options. Where the kernel refuses submission polling to this process
  // (older kernels keep it to privileged ones), the ring submits by system call instead.
  static base::Result<std::unique_ptr<Ring>, base::IoError> create(const Options& options);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  // Cancels what is still in flight and waits for it, so that no kernel write lands in
  // memory released after the ring.
  ~Ring();

  unsigned entries() const noexcept { return entries_; }
  bool kernel_polling() const noexcept { return kernel_polling_; }
  size_t in_flight() const noexcept { return in_flight_; }

  // Places the ops' entries in consecutive queue slots and hands them to the kernel at once,
  // so that the hard links between them hold. At most entries() ops.
  void submit(std::span<std::unique_ptr<RingOp>> ops);

  // Completes every op whose completion has arrived; their number.
  size_t reap();

  // Ends the watch of a drive (see run).
  void stop();

  // Runs `task` to its end on the calling thread, which blocks (asleep between events), with
  // this ring current and driven; its result, or its exception rethrown. Tasks it starts on
  // its own executor share the thread and the ring. Native calls go to the blocking pool of
  // the shared task runtime.
  template <class T>
  T run(base::async::Task<T> task) {
    Scope scope(*this);
    return base::async::block_on(base::async::shared_runtime(), driven(std::move(task)));
  }

  // The ring of the calling thread, set by a Scope; null elsewhere.
  static Ring* current() noexcept;
  // The same, where submitting without one is a broken invariant: stops with "Could not
  // submit op; not in runtime context".
  static Ring& require_current();

  class Scope {
   public:
    explicit Scope(Ring& ring);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    Ring* previous_;
  };

 private:
  Ring() = default;
  // Waits until `count` entries are free.
  void make_room(unsigned count);
  // The descriptor a drive watches: the one made with the ring, then a new one per drive.
  int take_watch();
  struct Driver;
  // The drive's watch of the completions, registered with `executor`'s reactor.
  std::shared_ptr<Driver> make_driver(const boost::asio::any_io_executor& executor);
  // Reaps completions as they arrive, sleeping in between, until stop(); a task of the thread
  // that owns the ring.
  base::async::Task<void> watch(std::shared_ptr<Driver> driver);

  template <class T>
  base::async::Task<T> driven(base::async::Task<T> task) {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    const boost::asio::any_io_executor forked = base::async::fork_executor(executor);
    boost::asio::co_spawn(forked, watch(make_driver(forked)), boost::asio::detached);
    struct Stop {
      Ring* ring;
      ~Stop() { ring->stop(); }
    } stop{this};
    co_return co_await std::move(task);
  }

  io_uring ring_{};
  bool initialised_ = false;
  unsigned entries_ = 0;
  bool kernel_polling_ = false;
  int event_fd_ = -1;
  int watch_fd_ = -1;
  // Ops by token: the token is the slot index, reused once the op has completed.
  std::vector<std::unique_ptr<RingOp>> slots_;
  std::vector<uint32_t> free_slots_;
  size_t in_flight_ = 0;
  std::shared_ptr<Driver> driver_;
};

}  // namespace hal2
