// A counting semaphore whose waiters are served strictly in order: a request for many
// permits at the head of the queue holds back smaller requests behind it until it is
// served, so a writer that takes every permit is never starved by readers that take one.
//
//   base::async::Semaphore slots(4);
//   Result<Permits, AcquireError> held = co_await slots.acquire(1);
//   // the permits go back when `held` is dropped
//
// A try-acquire succeeds only when nobody waits. Closing fails every waiting and later
// acquire with AcquireError; dropping the semaphore closes it. A cancelled acquire gives
// up its place, which may let the requests behind it through.
//
// Awaiting needs base/async/task.h; this header is enough to name and hold a semaphore.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/detail/wait_list.h"
#include "base/debug_writer.h"
#include "base/function_ref.h"
#include "base/result.h"

namespace base::async {

namespace detail {
class SemaphoreCore;
}  // namespace detail

// The semaphore is closed. Renders as "AcquireError(())".
struct AcquireError {
  friend bool operator==(const AcquireError&, const AcquireError&) = default;
  friend bool debug_fmt(DebugWriter& writer, const AcquireError&) { return writer.write("AcquireError(())"); }
};

// Permits taken from a semaphore; they go back when this is dropped.
class Permits {
 public:
  Permits() = default;
  // Moving and dropping are inline: most permits dropped are moved-from ones, whose drop is a
  // null check.
  Permits(Permits&& other) noexcept : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}
  Permits& operator=(Permits other) noexcept;
  ~Permits() {
    if (core_) give_back();
  }

  std::size_t count() const noexcept { return count_; }

  // As many permits again, taken without waiting and ahead of queued requests: a holder
  // extends its own hold (a reader handing out a second read guard). Empty when the
  // semaphore has too few free permits or is closed.
  std::optional<Permits> try_clone() const;

 private:
  friend class detail::SemaphoreCore;
  Permits(std::shared_ptr<detail::SemaphoreCore> core, std::size_t count) noexcept;
  // Gives the permits back and lets the semaphore go.
  void give_back() noexcept;

  std::shared_ptr<detail::SemaphoreCore> core_;
  std::size_t count_ = 0;
};

namespace detail {

class AcquireNode : public Node<Result<Permits, AcquireError>> {
 public:
  explicit AcquireNode(std::size_t count) : permits(count) {}
  static Result<Permits, AcquireError> aborted_value() { return unexpected(AcquireError{}); }

  const std::size_t permits;

 protected:
  ~AcquireNode() = default;
};

std::optional<Result<Permits, AcquireError>> begin_acquire(SemaphoreCore& core, std::size_t permits,
                                                           FunctionRef<AcquireNode*()> make);
bool withdraw(SemaphoreCore& core, AcquireNode& node);

}  // namespace detail

class Semaphore {
 public:
  static constexpr std::size_t kMaxPermits = std::numeric_limits<std::size_t>::max() >> 3;

  explicit Semaphore(std::size_t permits);
  Semaphore(Semaphore&&) noexcept = default;
  Semaphore& operator=(Semaphore&&) noexcept = default;
  ~Semaphore();

  // Waits until `permits` are free and every earlier request has been served.
  template <class Token = DefaultToken>
  auto acquire(std::size_t permits = 1, Token&& token = {}) const {
    return acquire_as<Result<Permits, AcquireError>>(permits, detail::AsIs{}, std::forward<Token>(token));
  }

  // acquire() for the locks built on a semaphore: the handler gets `adapter(result)`, a `V`.
  template <class V, class Adapter, class Token>
  auto acquire_as(std::size_t permits, Adapter adapter, Token&& token) const {
    check_permits(permits);
    return detail::start_wait<detail::AcquireNode, V>(
        std::forward<Token>(token), core_, std::move(adapter), [core = core_.get(), permits](auto&& make) {
          return detail::begin_acquire(*core, permits, [&]() -> detail::AcquireNode* { return make(permits); });
        });
  }

  // Takes `permits` only when they are free and nobody waits.
  std::optional<Permits> try_acquire(std::size_t permits = 1) const;

  void add_permits(std::size_t permits) const;
  std::size_t available_permits() const;

  // Fails every waiting and later acquire; permits still held go back as usual.
  void close() const;
  bool is_closed() const;

 private:
  // A Panic for more than kMaxPermits: such a request could never be served.
  static void check_permits(std::size_t permits);

  std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace base::async
