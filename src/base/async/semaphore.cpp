#include "base/async/semaphore.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "base/panic.h"

namespace base::async {

namespace detail {

// The count of free permits and two flags share one atomic word, so that a permit taken
// while nobody waits and given back while nobody waits needs no mutex: the blocking call takes
// and gives back its slot once per call. The queue and everything that looks at it stay under
// the mutex. `kWaiting` is set, under the mutex, before a request is queued and cleared when
// the queue runs empty: a permit given back while it is set goes through the mutex and serves
// the queue, so no waiter misses a permit and no try-acquire passes a waiter.
class SemaphoreCore : public std::enable_shared_from_this<SemaphoreCore> {
 public:
  explicit SemaphoreCore(std::size_t permits) : state_(permits << kCountShift) {}

  std::optional<Result<Permits, AcquireError>> begin_acquire(std::size_t permits, FunctionRef<AcquireNode*()> make) {
    if (take_free(permits, kClosed | kWaiting)) {
      return Result<Permits, AcquireError>(std::in_place, Permits(shared_from_this(), permits));
    }
    std::lock_guard lock(mutex_);
    std::size_t state = state_.load(std::memory_order_acquire);
    for (;;) {
      if ((state & kClosed) != 0) return Result<Permits, AcquireError>(unexpected(AcquireError{}));
      if ((state & kWaiting) == 0 && count(state) >= permits) {
        if (state_.compare_exchange_weak(state, state - (permits << kCountShift), std::memory_order_acq_rel)) {
          return Result<Permits, AcquireError>(std::in_place, Permits(shared_from_this(), permits));
        }
        continue;
      }
      if ((state & kWaiting) != 0 || state_.compare_exchange_weak(state, state | kWaiting, std::memory_order_acq_rel)) {
        break;
      }
    }
    waiters_.push_back(make());
    return std::nullopt;
  }

  std::optional<Permits> try_take(std::size_t permits, bool ahead_of_waiters) {
    if (!take_free(permits, ahead_of_waiters ? kClosed : kClosed | kWaiting)) return std::nullopt;
    return Permits(shared_from_this(), permits);
  }

  void add(std::size_t permits) {
    std::unique_lock lock(mutex_);
    std::size_t state = state_.load(std::memory_order_acquire);
    do {
      if (permits > Semaphore::kMaxPermits - count(state)) {
        panic(fmt::format("a semaphore holds at most {} permits", Semaphore::kMaxPermits));
      }
    } while (!state_.compare_exchange_weak(state, state + (permits << kCountShift), std::memory_order_acq_rel));
    grant(lock);
  }

  // Gives back held permits (never more than were taken, so no overflow check).
  void give_back(std::size_t permits) noexcept {
    std::size_t state = state_.load(std::memory_order_relaxed);
    while ((state & kWaiting) == 0) {
      if (state_.compare_exchange_weak(state, state + (permits << kCountShift), std::memory_order_acq_rel)) return;
    }
    std::unique_lock lock(mutex_);
    state_.fetch_add(permits << kCountShift, std::memory_order_acq_rel);
    grant(lock);
  }

  std::size_t available() const { return count(state_.load(std::memory_order_acquire)); }

  void close() {
    // Nobody waits: no mutex either (a request queues only after setting kWaiting under the
    // mutex, an exchange that fails once kClosed is set, so it sees the close instead). Most
    // closes are those of semaphores dropped with nobody waiting.
    std::size_t state = state_.load(std::memory_order_relaxed);
    while ((state & kWaiting) == 0) {
      if (state_.compare_exchange_weak(state, state | kClosed, std::memory_order_acq_rel)) return;
    }
    std::unique_lock lock(mutex_);
    state_.fetch_or(kClosed, std::memory_order_acq_rel);
    AcquireNode* failed = waiters_.take_all();
    state_.fetch_and(~kWaiting, std::memory_order_acq_rel);
    lock.unlock();
    WaitList<AcquireNode>::complete_each(failed, [](AcquireNode& node) { node.complete(unexpected(AcquireError{})); });
  }

  bool is_closed() const { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

  bool withdraw(AcquireNode& node) {
    std::unique_lock lock(mutex_);
    if (!node.queued) return false;
    waiters_.remove(node);
    grant(lock);
    return true;
  }

 private:
  static constexpr std::size_t kClosed = 1;
  static constexpr std::size_t kWaiting = 2;
  static constexpr int kCountShift = 2;
  static_assert((Semaphore::kMaxPermits << kCountShift) >> kCountShift == Semaphore::kMaxPermits);

  static std::size_t count(std::size_t state) noexcept { return state >> kCountShift; }

  // Takes `permits` when that many are free and none of `blocking` is set.
  bool take_free(std::size_t permits, std::size_t blocking) noexcept {
    std::size_t state = state_.load(std::memory_order_relaxed);
    while ((state & blocking) == 0 && count(state) >= permits) {
      if (state_.compare_exchange_weak(state, state - (permits << kCountShift), std::memory_order_acq_rel)) {
        return true;
      }
    }
    return false;
  }

  // Serves the queue from its head while the head's request fits; unlocks.
  void grant(std::unique_lock<std::mutex>& lock) noexcept {
    AcquireNode* granted = waiters_.take_while([&](AcquireNode& node) { return take_free(node.permits, 0); });
    if (waiters_.empty()) state_.fetch_and(~kWaiting, std::memory_order_acq_rel);
    lock.unlock();
    if (!granted) return;
    std::shared_ptr<SemaphoreCore> self = shared_from_this();
    WaitList<AcquireNode>::complete_each(granted, [&](AcquireNode& node) {
      node.complete(Result<Permits, AcquireError>(std::in_place, Permits(self, node.permits)));
    });
  }

  std::mutex mutex_;
  std::atomic<std::size_t> state_;
  WaitList<AcquireNode> waiters_;
};

std::optional<Result<Permits, AcquireError>> begin_acquire(SemaphoreCore& core, std::size_t permits,
                                                           FunctionRef<AcquireNode*()> make) {
  return core.begin_acquire(permits, make);
}

bool withdraw(SemaphoreCore& core, AcquireNode& node) { return core.withdraw(node); }

}  // namespace detail

Permits::Permits(std::shared_ptr<detail::SemaphoreCore> core, std::size_t count) noexcept
    : core_(std::move(core)), count_(count) {}

Permits& Permits::operator=(Permits other) noexcept {
  std::swap(core_, other.core_);
  std::swap(count_, other.count_);
  return *this;
}

void Permits::give_back() noexcept {
  if (count_ > 0) core_->give_back(count_);
  core_.reset();
}

std::optional<Permits> Permits::try_clone() const {
  if (!core_) return Permits();
  return core_->try_take(count_, true);
}

void Semaphore::check_permits(std::size_t permits) {
  if (permits > kMaxPermits) panic(fmt::format("a semaphore holds at most {} permits, {} asked", kMaxPermits, permits));
}

Semaphore::Semaphore(std::size_t permits) {
  check_permits(permits);
  core_ = std::make_shared<detail::SemaphoreCore>(permits);
}

Semaphore::~Semaphore() {
  if (core_) core_->close();
}

std::optional<Permits> Semaphore::try_acquire(std::size_t permits) const {
  check_permits(permits);
  return core_->try_take(permits, false);
}

void Semaphore::add_permits(std::size_t permits) const { core_->add(permits); }

std::size_t Semaphore::available_permits() const { return core_->available(); }

void Semaphore::close() const { core_->close(); }

bool Semaphore::is_closed() const { return core_->is_closed(); }

}  // namespace base::async
