#include "base/async/semaphore.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "base/panic.h"

namespace base::async {

namespace detail {

class SemaphoreCore : public std::enable_shared_from_this<SemaphoreCore> {
 public:
  explicit SemaphoreCore(std::size_t permits) : available_(permits) {}

  std::optional<Result<Permits, AcquireError>> begin_acquire(std::size_t permits, FunctionRef<AcquireNode*()> make) {
    std::lock_guard lock(mutex_);
    if (closed_) return Result<Permits, AcquireError>(unexpected(AcquireError{}));
    if (waiters_.empty() && available_ >= permits) {
      available_ -= permits;
      return Result<Permits, AcquireError>(std::in_place, Permits(shared_from_this(), permits));
    }
    waiters_.push_back(make());
    return std::nullopt;
  }

  std::optional<Permits> try_take(std::size_t permits, bool ahead_of_waiters) {
    std::lock_guard lock(mutex_);
    if (closed_ || available_ < permits || (!ahead_of_waiters && !waiters_.empty())) return std::nullopt;
    available_ -= permits;
    return Permits(shared_from_this(), permits);
  }

  void add(std::size_t permits) {
    std::unique_lock lock(mutex_);
    if (permits > Semaphore::kMaxPermits - available_) {
      panic(fmt::format("a semaphore holds at most {} permits", Semaphore::kMaxPermits));
    }
    available_ += permits;
    grant(lock);
  }

  // Gives back held permits (never more than were taken, so no overflow check).
  void give_back(std::size_t permits) noexcept {
    std::unique_lock lock(mutex_);
    available_ += permits;
    grant(lock);
  }

  std::size_t available() {
    std::lock_guard lock(mutex_);
    return available_;
  }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    AcquireNode* failed = waiters_.take_all();
    lock.unlock();
    WaitList<AcquireNode>::complete_each(failed, [](AcquireNode& node) { node.complete(unexpected(AcquireError{})); });
  }

  bool is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  bool withdraw(AcquireNode& node) {
    std::unique_lock lock(mutex_);
    if (!node.queued) return false;
    waiters_.remove(node);
    grant(lock);
    return true;
  }

 private:
  // Serves the queue from its head while the head's request fits; unlocks.
  void grant(std::unique_lock<std::mutex>& lock) noexcept {
    AcquireNode* granted = waiters_.take_while([&](AcquireNode& node) {
      if (node.permits > available_) return false;
      available_ -= node.permits;
      return true;
    });
    lock.unlock();
    if (!granted) return;
    std::shared_ptr<SemaphoreCore> self = shared_from_this();
    WaitList<AcquireNode>::complete_each(granted, [&](AcquireNode& node) {
      node.complete(Result<Permits, AcquireError>(std::in_place, Permits(self, node.permits)));
    });
  }

  std::mutex mutex_;
  std::size_t available_;
  bool closed_ = false;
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

Permits::Permits(Permits&& other) noexcept : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}

Permits& Permits::operator=(Permits other) noexcept {
  std::swap(core_, other.core_);
  std::swap(count_, other.count_);
  return *this;
}

Permits::~Permits() {
  if (core_ && count_ > 0) core_->give_back(count_);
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
