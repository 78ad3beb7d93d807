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

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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

template <class T>
class OneshotCore {
 public:
  Result<void, SendError<T>> send(T&& value) {
    std::unique_lock lock(mutex_);
    sender_done_ = true;
    if (!receiving_) return unexpected(SendError<T>{std::move(value)});
    if (OneshotNode<T>* receive = waiters_.pop_front()) {
      lock.unlock();
      receive->complete(std::move(value));
    } else {
      value_.emplace(std::move(value));
    }
    return {};
  }

  void drop_sender() {
    std::unique_lock lock(mutex_);
    if (sender_done_) return;
    sender_done_ = true;
    end_receives(lock);
  }

  template <class Make>
  std::optional<Result<T, RecvError>> begin_recv(Make&& make) {
    std::lock_guard lock(mutex_);
    if (value_) return Result<T, RecvError>(std::in_place, take());
    if (sender_done_ || !receiving_) return Result<T, RecvError>(unexpected(RecvError{}));
    waiters_.push_back(make());
    return std::nullopt;
  }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(mutex_);
    if (value_) return Result<T, TryRecvError>(std::in_place, take());
    if (sender_done_ || !receiving_) return unexpected(TryRecvError::Disconnected);
    return unexpected(TryRecvError::Empty);
  }

  // No value can come after this: a waiting receive ends with RecvError.
  void close() {
    std::unique_lock lock(mutex_);
    receiving_ = false;
    end_receives(lock);
  }

  bool is_closed() {
    std::lock_guard lock(mutex_);
    return !receiving_;
  }

  friend bool withdraw(OneshotCore& core, OneshotNode<T>& node) {
    return unlink_if_queued(core.mutex_, core.waiters_, node);
  }

 private:
  // Ends the waiting receives with RecvError; unlocks.
  void end_receives(std::unique_lock<std::mutex>& lock) {
    OneshotNode<T>* receives = waiters_.take_all();
    lock.unlock();
    WaitList<OneshotNode<T>>::complete_each(receives, [](OneshotNode<T>& r) { r.complete(unexpected(RecvError{})); });
  }

  T take() {
    T value = std::move(*value_);
    value_.reset();
    return value;
  }

  std::mutex mutex_;
  std::optional<T> value_;
  bool sender_done_ = false;  // sent, or dropped without sending
  bool receiving_ = true;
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
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace base::async
