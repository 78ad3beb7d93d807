// A notification that tasks wait for.
//
//   notify_one()      wakes the oldest waiter; with nobody waiting it leaves one permit that
//                     the next wait takes at once (permits do not add up).
//   notify_waiters()  wakes everybody waiting now and leaves no permit.
//
// A wait started after a notify_waiters() misses it. Where the notification may come before
// the wait starts, take generation() first and wait with wait_since(): it completes at once
// when notify_waiters() ran since then.
//
//   const uint64_t since = stopped.generation();
//   co_await requests.send(Shutdown{});
//   bool in_time = co_await stopped.wait_for(std::chrono::seconds(3), since);
//
// Dropping a notify wakes whoever still waits.
//
// Awaiting needs base/async/task.h; this header is enough to name and hold a notify.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/async/detail/wait_list.h"
#include "base/function_ref.h"

namespace base::async {

namespace detail {

class NotifyCore;

class NotifyNode : public Node<std::monostate> {
 public:
  static std::monostate aborted_value() { return {}; }

 protected:
  ~NotifyNode() = default;
};

std::optional<std::monostate> begin_wait(NotifyCore& core, std::optional<std::uint64_t> since,
                                         FunctionRef<NotifyNode*()> make);
bool withdraw(NotifyCore& core, NotifyNode& node);

}  // namespace detail

class Notify {
 public:
  Notify();
  Notify(Notify&&) noexcept = default;
  Notify& operator=(Notify&&) noexcept = default;
  ~Notify();

  void notify_one() const;
  void notify_waiters() const;

  // The number of notify_waiters() calls so far.
  std::uint64_t generation() const;

  template <class Token = DefaultToken>
  auto wait(Token&& token = {}) const {
    return start(std::nullopt, std::forward<Token>(token));
  }

  // As wait(), but completes at once when notify_waiters() ran after generation() gave `since`.
  template <class Token = DefaultToken>
  auto wait_since(std::uint64_t since, Token&& token = {}) const {
    return start(since, std::forward<Token>(token));
  }

  // True when notified within `timeout`, false when the time ran out first. A timeout too
  // long to add to the current time waits without a deadline.
  Task<bool> wait_for(std::chrono::nanoseconds timeout, std::optional<std::uint64_t> since = std::nullopt) const;

 private:
  template <class Token>
  auto start(std::optional<std::uint64_t> since, Token&& token) const {
    return detail::start_wait<detail::NotifyNode, void>(
        std::forward<Token>(token), core_, detail::AsIs{}, [core = core_.get(), since](auto&& make) {
          return detail::begin_wait(*core, since, [&]() -> detail::NotifyNode* { return make(); });
        });
  }

  std::shared_ptr<detail::NotifyCore> core_;
};

}  // namespace base::async
