// An asynchronous mutex around a value: lockers wait in order, and a holder may keep the
// lock across awaits.
//
//   base::async::Mutex<Stream> stream(...);
//   MutexGuard<Stream> held = co_await stream.lock();
//   co_await held->next();
//
// Awaiting needs base/async/task.h; this header is enough to name and hold a mutex.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/async/semaphore.h"

namespace base::async {

namespace detail {
template <class T>
struct MutexState {
  template <class... Args>
  explicit MutexState(Args&&... args) : value(std::forward<Args>(args)...) {}

  Semaphore semaphore{1};
  T value;
};
}  // namespace detail

template <class T>
class MutexGuard {
 public:
  // An empty guard (the value of a cancelled lock).
  MutexGuard() = default;

  T& operator*() const { return state_->value; }
  T* operator->() const { return &state_->value; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class>
  friend class Mutex;
  MutexGuard(std::shared_ptr<detail::MutexState<T>> state, Permits permit)
      : state_(std::move(state)), permit_(std::move(permit)) {}

  std::shared_ptr<detail::MutexState<T>> state_;
  Permits permit_;  // released first, while the state is still held
};

template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : state_(std::make_shared<detail::MutexState<T>>(std::forward<Args>(args)...)) {}

  // Waits behind earlier lockers. A waiting lock keeps the value alive.
  template <class Token = DefaultToken>
  auto lock(Token&& token = {}) const {
    return state_->semaphore.template acquire_as<MutexGuard<T>>(1, Adapter{state_}, std::forward<Token>(token));
  }

  std::optional<MutexGuard<T>> try_lock() const {
    std::optional<Permits> permit = state_->semaphore.try_acquire(1);
    if (!permit) return std::nullopt;
    return MutexGuard<T>(state_, std::move(*permit));
  }

 private:
  struct Adapter {
    std::shared_ptr<detail::MutexState<T>> state;
    // The semaphore is never closed while a lock waits, so only a cancelled lock sees an error.
    MutexGuard<T> operator()(Result<Permits, AcquireError>&& permit) {
      if (!permit) return {};
      return MutexGuard<T>(std::move(state), std::move(*permit));
    }
  };

  std::shared_ptr<detail::MutexState<T>> state_;
};

}  // namespace base::async
