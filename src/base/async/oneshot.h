// A one-shot channel: one value from one sender to one receiver, typically a reply slot.
//
//   auto [reply, answer] = base::async::oneshot<Outcome>();
//   worker.send(Job{..., std::move(reply)});
//   Result<Outcome, RecvError> outcome = co_await answer.recv();
//
// A sender dropped without sending wakes the receiver with RecvError; a send to a receiver
// that is gone or closed fails and gives the value back. A cancelled receive takes nothing:
// the value stays for a later one.
//
// Awaiting needs base/async/task.h; this header is enough to name and hold the ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/detail/step_memory.h"
#include "base/async/detail/wait_list.h"
#include "base/async/errors.h"
#include "base/result.h"

namespace base::async {

namespace detail {

template <class T>
class OneshotNode : public Node<Result<T, RecvError>> {
 public:
  static Result<T, RecvError> aborted_value() { return unexpected(RecvError{}); }

 protected:
  ~OneshotNode() = default;
};

// The sender's side takes no lock unless a receive waits: the state word says whether a value
// is in the slot, whether the sender is done and the receiver closed, and whether a receive may
// be queued. The receiver's operations hold the mutex, and so does everything that touches the
// queue, so that under the mutex only the sender's side changes the state, and it only sets
// bits. The slot is the sender's alone until the value bit publishes it, and the receiver's
// (under the mutex) from then on; a value and a queued receive never exist together.
template <class T>
class OneshotCore {
 public:
  Result<void, SendError<T>> send(T&& value) {
    std::uint8_t state = state_.load(std::memory_order_acquire);
    if ((state & (kWaiting | kClosed)) == 0) {
      value_.emplace(std::move(value));
      if (state_.compare_exchange_strong(state, state | kValue | kSenderDone, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        // Default-initialized: `return {}` would zero the whole error slot first.
        Result<void, SendError<T>> sent;
        return sent;
      }
      // A receive was queued or the receiver closed meanwhile: the value is still unpublished.
      T back = take();
      return send_locked(std::move(back));
    }
    return send_locked(std::move(value));
  }

  void drop_sender() {
    const std::uint8_t before = state_.fetch_or(kSenderDone, std::memory_order_acq_rel);
    if ((before & kSenderDone) != 0 || (before & kWaiting) == 0) return;
    std::unique_lock lock(mutex_);
    end_receives(lock);
  }

  template <class Make>
  std::optional<Result<T, RecvError>> begin_recv(Make&& make) {
    std::lock_guard lock(mutex_);
    std::uint8_t state = state_.load(std::memory_order_acquire);
    do {
      if ((state & kValue) != 0) return Result<T, RecvError>(std::in_place, take_received());
      if ((state & (kSenderDone | kClosed)) != 0) return Result<T, RecvError>(unexpected(RecvError{}));
    } while (!state_.compare_exchange_weak(state, state | kWaiting, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
    // From here a send or a drop takes the mutex, and finds the receive queued.
    if (auto* node = make()) {
      waiters_.push_back(node);
    } else if (waiters_.empty()) {
      state_.fetch_and(static_cast<std::uint8_t>(~kWaiting), std::memory_order_relaxed);
    }
    return std::nullopt;
  }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(mutex_);
    const std::uint8_t state = state_.load(std::memory_order_acquire);
    if ((state & kValue) != 0) return Result<T, TryRecvError>(std::in_place, take_received());
    if ((state & (kSenderDone | kClosed)) != 0) return unexpected(TryRecvError::Disconnected);
    return unexpected(TryRecvError::Empty);
  }

  // No value can come after this: a waiting receive ends with RecvError.
  void close() {
    // A sender that is done sends nothing more, and with no receive queued there is none to
    // end: nothing here needs the mutex. Only the receiver queues a receive.
    if ((state_.load(std::memory_order_acquire) & (kSenderDone | kWaiting)) == kSenderDone) {
      state_.fetch_or(kClosed, std::memory_order_acq_rel);
      return;
    }
    std::unique_lock lock(mutex_);
    state_.fetch_or(kClosed, std::memory_order_acq_rel);
    end_receives(lock);
  }

  bool is_closed() const { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

  friend bool withdraw(OneshotCore& core, OneshotNode<T>& node) {
    std::lock_guard lock(core.mutex_);
    if (!node.queued) return false;
    core.waiters_.remove(node);
    if (core.waiters_.empty()) core.state_.fetch_and(static_cast<std::uint8_t>(~kWaiting), std::memory_order_relaxed);
    return true;
  }

 private:
  static constexpr std::uint8_t kValue = 1;       // a value in the slot
  static constexpr std::uint8_t kSenderDone = 2;  // sent, or dropped without sending
  static constexpr std::uint8_t kClosed = 4;      // the receiver refuses a send
  static constexpr std::uint8_t kWaiting = 8;     // a receive may be queued

  // A send that may meet a queued receive or a closed receiver, under the mutex.
  Result<void, SendError<T>> send_locked(T&& value) {
    std::unique_lock lock(mutex_);
    if ((state_.load(std::memory_order_acquire) & kClosed) != 0) {
      state_.fetch_or(kSenderDone, std::memory_order_acq_rel);
      return unexpected(SendError<T>{std::move(value)});
    }
    if (OneshotNode<T>* receive = waiters_.pop_front()) {
      state_.fetch_or(kSenderDone, std::memory_order_acq_rel);
      if (waiters_.empty()) state_.fetch_and(static_cast<std::uint8_t>(~kWaiting), std::memory_order_relaxed);
      lock.unlock();
      receive->complete(std::move(value));
    } else {
      value_.emplace(std::move(value));
      state_.fetch_or(kValue | kSenderDone, std::memory_order_acq_rel);
    }
    Result<void, SendError<T>> sent;
    return sent;
  }

  // Ends the waiting receives with RecvError; unlocks.
  void end_receives(std::unique_lock<std::mutex>& lock) {
    OneshotNode<T>* receives = waiters_.take_all();
    state_.fetch_and(static_cast<std::uint8_t>(~kWaiting), std::memory_order_relaxed);
    lock.unlock();
    WaitList<OneshotNode<T>>::complete_each(receives, [](OneshotNode<T>& r) { r.complete(unexpected(RecvError{})); });
  }

  T take() {
    T value = std::move(*value_);
    value_.reset();
    return value;
  }
  // The published value, under the mutex.
  T take_received() {
    T value = take();
    state_.fetch_and(static_cast<std::uint8_t>(~kValue), std::memory_order_relaxed);
    return value;
  }

  std::mutex mutex_;
  std::atomic<std::uint8_t> state_{0};
  std::optional<T> value_;
  WaitList<OneshotNode<T>> waiters_;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
 public:
  // Never waits. Fails, giving the value back, when the receiver is gone or closed. The value
  // moves once, into the slot or to the waiting receive.
  Result<void, SendError<T>> send(T&& value) && {
    // A send marks the sender done, which is all that dropping it would do.
    const std::shared_ptr<detail::OneshotCore<T>> core = std::move(core_).take();
    return core->send(std::move(value));
  }
  Result<void, SendError<T>> send(const T& value) && { return std::move(*this).send(T(value)); }

  // True once the receiver is gone or closed.
  bool is_closed() const { return core_->is_closed(); }
  // Asks for the slot's memory ahead of a send, for a sender of many replies in a row: the
  // send's publishing waits for the value's stores, which then find their lines at hand.
  void prefetch() const noexcept {
    const auto* bytes = reinterpret_cast<const char*>(core_.operator->());
    for (std::size_t at = 0; at < sizeof(detail::OneshotCore<T>); at += 64) __builtin_prefetch(bytes + at, 1);
  }

 private:
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  friend std::pair<OneshotSender, OneshotReceiver<T>> oneshot<T>();

  detail::End<detail::OneshotCore<T>, &detail::OneshotCore<T>::drop_sender> core_;
};

template <class T>
class OneshotReceiver {
 public:
  // The value, or RecvError when the sender went away without sending (also after the
  // value was received once).
  template <class Token = DefaultToken>
  auto recv(Token&& token = {}) {
    return detail::start_wait<detail::OneshotNode<T>, Result<T, RecvError>>(
        std::forward<Token>(token), core_.shared(), detail::AsIs{},
        [core = core_.shared().get()](auto&& make) { return core->begin_recv(make); });
  }

  // recv() for a value that is nearly never there yet, such as the reply to a request sent
  // just now: the wait starts at once, without a look for the value in a coroutine of its own
  // first. The same outcome as recv().
  template <class Token = DefaultToken>
  auto wait_recv(Token&& token = {}) {
    return detail::initiate_wait<detail::OneshotNode<T>, Result<T, RecvError>>(
        std::forward<Token>(token), core_.shared(), detail::AsIs{},
        [core = core_.shared().get()](auto&& make) { return core->begin_recv(make); });
  }

  Result<T, TryRecvError> try_recv() { return core_->try_recv(); }

  // recv() for a thread outside the task runtime.
  Result<T, RecvError> blocking_recv() {
    return detail::block_until<detail::OneshotNode<T>>("OneshotReceiver::blocking_recv",
                                                       [&](auto&& make) { return core_->begin_recv(make); });
  }

  // Refuses the send; a value sent before stays receivable, and without one a receive
  // ends with RecvError.
  void close() { core_->close(); }

 private:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  friend std::pair<OneshotSender<T>, OneshotReceiver> oneshot<T>();

  detail::End<detail::OneshotCore<T>, &detail::OneshotCore<T>::close> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  // A reply slot comes and goes with every request: its memory is kept per thread.
  auto core = std::allocate_shared<detail::OneshotCore<T>>(detail::StepAllocator<detail::OneshotCore<T>>());
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace base::async
