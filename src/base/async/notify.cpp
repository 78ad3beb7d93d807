#include "base/async/notify.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "base/async/detail/spinning_mutex.h"
#include "base/async/task.h"

namespace base::async {

namespace detail {

class NotifyCore {
 public:
  std::optional<std::monostate> begin_wait(std::optional<std::uint64_t> since, FunctionRef<NotifyNode*()> make) {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      return std::monostate{};
    }
    if (since && *since != generation_) return std::monostate{};
    waiters_.push_back(make());
    return std::nullopt;
  }

  void notify_one() {
    std::unique_lock lock(mutex_);
    NotifyNode* waiter = waiters_.pop_front();
    if (!waiter) {
      permit_ = true;
      return;
    }
    lock.unlock();
    waiter->complete({});
  }

  void notify_waiters() {
    std::unique_lock lock(mutex_);
    ++generation_;
    NotifyNode* woken = waiters_.take_all();
    lock.unlock();
    WaitList<NotifyNode>::complete_each(woken, [](NotifyNode& node) { node.complete({}); });
  }

  std::uint64_t generation() {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  bool withdraw(NotifyNode& node) { return unlink_if_queued(mutex_, waiters_, node); }

 private:
  // The senders of a step's requests all notify the receiver's Notify as they are through.
  SpinningMutex mutex_;
  WaitList<NotifyNode> waiters_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;
};

std::optional<std::monostate> begin_wait(NotifyCore& core, std::optional<std::uint64_t> since,
                                         FunctionRef<NotifyNode*()> make) {
  return core.begin_wait(since, make);
}

bool withdraw(NotifyCore& core, NotifyNode& node) { return core.withdraw(node); }

}  // namespace detail

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

Notify::~Notify() {
  if (core_) core_->notify_waiters();
}

void Notify::notify_one() const { core_->notify_one(); }

void Notify::notify_waiters() const { core_->notify_waiters(); }

std::uint64_t Notify::generation() const { return core_->generation(); }

Task<bool> Notify::wait_for(std::chrono::nanoseconds timeout, std::optional<std::uint64_t> since) const {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  // The wait completes on this task's executor: a member of a group that names none would
  // complete on Asio's system executor, whose pool of threads, started on first use, hangs
  // the process when the system refuses one of them.
  auto [order, notified, timed_out] =
      co_await asio::experimental::make_parallel_group(asio::bind_executor(executor, start(since, asio::deferred)),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A notification that arrived while the timer fired still counts: it was taken.
  co_return !notified;
}

}  // namespace base::async
