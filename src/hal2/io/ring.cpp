#include "hal2/io/ring.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cerrno>
#include <utility>

#include "base/panic.h"

namespace hal2 {

namespace {

namespace asio = boost::asio;

// The user data of the ring's own cancel request; never a slot.
constexpr uint64_t kCancelToken = ~uint64_t{0};

thread_local Ring* t_current = nullptr;

}  // namespace

struct Ring::Driver {
  asio::posix::stream_descriptor events;
  // Set by stop(). A wait that had already completed when stop() cancelled it still wakes
  // the driver without an error; the driver then ends instead of waiting again, for a signal
  // that no one would ever cancel.
  bool stopped = false;
};

base::Result<std::unique_ptr<Ring>, base::IoError> Ring::create(const Options& options) {
  std::unique_ptr<Ring> ring(new Ring);
  io_uring_params params{};
  if (options.kernel_polling) {
    params.flags = IORING_SETUP_SQPOLL;
    params.sq_thread_idle = options.polling_idle_ms;
  }
  int error = io_uring_queue_init_params(options.entries, &ring->ring_, &params);
  ring->kernel_polling_ = options.kernel_polling;
  if (error == -EPERM && options.kernel_polling) {
    params = io_uring_params{};
    ring->kernel_polling_ = false;
    error = io_uring_queue_init_params(options.entries, &ring->ring_, &params);
  }
  if (error < 0) return base::unexpected(base::IoError::from_os_error(-error));
  ring->initialised_ = true;
  ring->entries_ = params.sq_entries;
  ring->event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ring->event_fd_ < 0) return base::unexpected(base::IoError::last_os_error());
  error = io_uring_register_eventfd(&ring->ring_, ring->event_fd_);
  if (error < 0) return base::unexpected(base::IoError::from_os_error(-error));
  // The first drive's watch, made now so that a process out of descriptors is refused the
  // ring rather than its first drive.
  ring->watch_fd_ = ::fcntl(ring->event_fd_, F_DUPFD_CLOEXEC, 0);
  if (ring->watch_fd_ < 0) return base::unexpected(base::IoError::last_os_error());
  return ring;
}

Ring::~Ring() {
  if (!initialised_) return;
  if (in_flight_ > 0) {
    make_room(1);
    io_uring_sqe* cancel = io_uring_get_sqe(&ring_);
    io_uring_prep_cancel64(cancel, 0, IORING_ASYNC_CANCEL_ANY);
    io_uring_sqe_set_data64(cancel, kCancelToken);
    io_uring_submit(&ring_);
  }
  while (in_flight_ > 0) {
    io_uring_cqe* cqe = nullptr;
    const int error = io_uring_wait_cqe(&ring_, &cqe);
    if (error == -EINTR) continue;
    if (error < 0) break;
    reap();
  }
  io_uring_queue_exit(&ring_);
  if (watch_fd_ >= 0) ::close(watch_fd_);
  if (event_fd_ >= 0) ::close(event_fd_);
}

void Ring::make_room(unsigned count) {
  while (io_uring_sq_space_left(&ring_) < count) {
    const int error = kernel_polling_ ? io_uring_sqring_wait(&ring_) : io_uring_submit(&ring_);
    if (error >= 0 || error == -EINTR) continue;
    if (error == -EBUSY || error == -EAGAIN) {
      // The completion queue is full: make room there first.
      reap();
      continue;
    }
    base::panic("Internal error, failed to submit ops");
  }
}

void Ring::submit(std::span<std::unique_ptr<RingOp>> ops) {
  if (ops.size() > entries_) base::panic("Internal error, failed to submit ops");
  make_room(static_cast<unsigned>(ops.size()));
  for (std::unique_ptr<RingOp>& op : ops) {
    uint32_t token;
    if (free_slots_.empty()) {
      token = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      token = free_slots_.back();
      free_slots_.pop_back();
    }
    io_uring_sqe* entry = io_uring_get_sqe(&ring_);
    *entry = op->entry();
    io_uring_sqe_set_data64(entry, token);
    slots_[token] = std::move(op);
    ++in_flight_;
  }
  for (;;) {
    const int error = io_uring_submit(&ring_);
    if (error >= 0) return;
    if (error == -EINTR) continue;
    if (error == -EBUSY || error == -EAGAIN) {
      reap();
      continue;
    }
    base::panic("Internal error, failed to submit ops");
  }
}

size_t Ring::reap() {
  size_t count = 0;
  io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
    const uint64_t token = io_uring_cqe_get_data64(cqe);
    const int32_t res = cqe->res;
    io_uring_cqe_seen(&ring_, cqe);
    if (token == kCancelToken) continue;
    if (token >= slots_.size() || !slots_[token]) base::panic("io_uring completed an unknown operation");
    std::unique_ptr<RingOp> op = std::move(slots_[token]);
    free_slots_.push_back(static_cast<uint32_t>(token));
    --in_flight_;
    op->complete(res);
    ++count;
  }
  return count;
}

int Ring::take_watch() {
  if (watch_fd_ >= 0) return std::exchange(watch_fd_, -1);
  // Closed on exec, as the ring's own descriptor is: a program started later inherits neither.
  const int events = ::fcntl(event_fd_, F_DUPFD_CLOEXEC, 0);
  if (events < 0) base::panic("cannot watch the completions of an io_uring: no descriptor left");
  return events;
}

std::shared_ptr<Ring::Driver> Ring::make_driver(const asio::any_io_executor& executor) {
  const int events = take_watch();
  std::shared_ptr<Driver> driver;
  try {
    // Registers the descriptor with the executor's reactor, which it may have to make: out of
    // descriptors, that throws here, in the caller's turn, and not in a watch that nobody awaits.
    driver = std::make_shared<Driver>(Driver{asio::posix::stream_descriptor(executor, events)});
  } catch (...) {
    ::close(events);
    throw;
  }
  driver_ = driver;
  return driver;
}

base::async::Task<void> Ring::watch(std::shared_ptr<Driver> driver) {
  const int event_fd = event_fd_;
  reap();
  for (;;) {
    boost::system::error_code error;
    co_await driver->events.async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::redirect_error(asio::use_awaitable, error));
    // Stopped: the ring may be gone by now.
    if (error || driver->stopped) co_return;
    uint64_t signalled = 0;
    (void)::read(event_fd, &signalled, sizeof signalled);
    reap();
  }
}

void Ring::stop() {
  if (!driver_) return;
  driver_->stopped = true;
  boost::system::error_code ignored;
  driver_->events.cancel(ignored);
  driver_.reset();
}

Ring* Ring::current() noexcept { return t_current; }

Ring& Ring::require_current() {
  if (t_current == nullptr) base::panic("Could not submit op; not in runtime context");
  return *t_current;
}

Ring::Scope::Scope(Ring& ring) : previous_(std::exchange(t_current, &ring)) {}

Ring::Scope::~Scope() { t_current = previous_; }

}  // namespace hal2
