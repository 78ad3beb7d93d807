// Multi-producer, single-consumer channels: bounded, where a full buffer makes senders
// wait, and unbounded, where a send never waits.
//
//   auto [requests, inbox] = base::async::channel<Request>(16);
//   co_await requests.send(request);             // Result<void, SendError<Request>>
//   while (std::optional<Request> next = co_await inbox.recv()) serve(*next);
//
// Every copy of a sender counts; the channel closes when the last one goes, and the
// receiver still gets everything buffered before it sees the end (an empty optional). Any
// end may close the channel for all of them. A send to a receiver that is gone or closed fails
// and gives the message back. Waiting
// senders are served in the order they came. Waits are cancellable: a cancelled send gives
// up its place (its message is dropped), a cancelled receive takes nothing.
//
// Many senders on several threads at once can gather their messages (Sender::gather, in the
// turns of run_parts_shared), each thread's then going to the channel under one lock.
//
// A receiver that waits for other events too can have every arrival notify one Notify
// (Receiver::notify_arrivals) and take the messages with try_recv when it wakes.
//
// Awaiting needs base/async/task.h; this header is enough to name and hold the ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/detail/gathered_sends.h"
#include "base/async/detail/spinning_mutex.h"
#include "base/async/detail/wait_list.h"
#include "base/async/errors.h"
#include "base/async/notify.h"
#include "base/panic.h"
#include "base/result.h"

namespace base::async {

namespace detail {

template <class T>
class SendNode : public Node<Result<void, SendError<T>>> {
 public:
  explicit SendNode(T sent) : message(std::move(sent)) {}
  static Result<void, SendError<T>> aborted_value() { return {}; }

  T message;

 protected:
  ~SendNode() = default;
};

template <class T>
class RecvNode : public Node<std::optional<T>> {
 public:
  static std::optional<T> aborted_value() { return std::nullopt; }

 protected:
  ~RecvNode() = default;
};

// A send that nobody awaits (a gathered message the buffer had no room for): queued as a waiting
// send, gone once it is served or fails.
template <class T>
class DetachedSend final : public SendNode<T> {
 public:
  using SendNode<T>::SendNode;
  void complete(Result<void, SendError<T>>) override { delete this; }
};

template <class T>
class ChannelCore;

// The messages this thread gathered for one channel of type T (at a time), in order, and that
// channel, kept while they wait.
template <class T>
struct StagedSends {
  std::shared_ptr<ChannelCore<T>> core;
  std::vector<T> messages;

  static void flush(void* state) {
    auto& staged = *static_cast<StagedSends*>(state);
    if (!staged.core) return;
    const std::shared_ptr<ChannelCore<T>> core = std::move(staged.core);
    core->deliver_all(staged.messages);
  }
};

template <class T>
StagedSends<T>& staged_sends() {
  thread_local StagedSends<T> staged;
  return staged;
}

// The buffered messages, oldest first, in a ring that keeps its room: a std::deque would
// allocate and free a block per message of a type as large as its block. The ring doubles when
// full and never shrinks (a bounded channel's ring stops at its capacity).
template <class T>
class MessageRing {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  // The message moves once, into its place: a push runs under the channel's lock.
  void push_back(T&& message) {
    if (size_ == slots_.size()) grow();
    std::size_t at = head_ + size_;
    if (at >= slots_.size()) at -= slots_.size();
    slots_[at].emplace(std::move(message));
    ++size_;
  }
  T pop_front() {
    std::optional<T>& slot = slots_[head_];
    T message = std::move(*slot);
    drop_front();
    return message;
  }
  // pop_front into the end of `into`, which has room for it: one move fewer.
  void move_front_to(std::vector<T>& into) {
    into.push_back(std::move(*slots_[head_]));
    drop_front();
  }
  void swap(MessageRing& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  void drop_front() noexcept {
    slots_[head_].reset();
    if (++head_ == slots_.size()) head_ = 0;
    --size_;
  }

  void grow() {
    std::vector<std::optional<T>> larger(std::max<std::size_t>(8, 2 * slots_.size()));
    for (std::size_t i = 0, at = head_; i < size_; ++i) {
      larger[i].emplace(std::move(*slots_[at]));
      if (++at == slots_.size()) at = 0;
    }
    slots_.swap(larger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
class ChannelCore {
 public:
  using SendResult = Result<void, SendError<T>>;

  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

  template <class Make>
  std::optional<SendResult> begin_send(T& message, Make&& make) {
    flush_gathered_here();
    std::unique_lock lock(mutex_);
    if (!receiving_) return SendResult(unexpected(SendError<T>{std::move(message)}));
    if (send_waiters_.empty() && buffer_.size() < capacity_) {
      deliver(lock, std::move(message));
      return SendResult();
    }
    send_waiters_.push_back(make(std::move(message)));
    return std::nullopt;
  }

  Result<void, TrySendError<T>> try_send(T&& message) {
    flush_gathered_here();
    std::unique_lock lock(mutex_);
    if (!receiving_) return unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(message)});
    if (!send_waiters_.empty() || buffer_.size() >= capacity_) {
      return unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(message)});
    }
    deliver(lock, std::move(message));
    return {};
  }

  template <class Make>
  std::optional<std::optional<T>> begin_recv(Make&& make) {
    std::unique_lock lock(mutex_);
    if (!buffer_.empty()) return std::optional<std::optional<T>>(std::in_place, take(lock));
    if (senders_ == 0 || !receiving_) return std::optional<std::optional<T>>(std::in_place);
    recv_waiters_.push_back(make());
    return std::nullopt;
  }

  Result<T, TryRecvError> try_recv() {
    std::unique_lock lock(mutex_);
    if (!buffer_.empty()) return take(lock);
    if (senders_ == 0 || !receiving_) return unexpected(TryRecvError::Disconnected);
    return unexpected(TryRecvError::Empty);
  }

  // What try_recv until Empty or Disconnected takes, under one lock: the buffered messages and
  // those of the waiting sends that move into the freed places, oldest first (each freed place
  // lets the oldest waiting send in, so every waiting send's message comes after the buffered
  // ones). Whether the channel is disconnected then. `into` makes room for them all before any
  // leaves the channel: a failed allocation leaves every message and send where it was.
  bool try_recv_all(std::vector<T>& into) {
    std::unique_lock lock(mutex_);
    SendNode<T>* admitted = nullptr;
    if (!buffer_.empty()) {
      std::size_t taken = buffer_.size();
      for (const Waiter* send = send_waiters_.front(); send != nullptr; send = send->next) ++taken;
      // Grown as push_back would grow it, so that draining into one list again and again
      // moves what it holds no more often.
      const std::size_t needed = into.size() + taken;
      if (needed > into.capacity()) into.reserve(std::max(needed, 2 * into.capacity()));
      admitted = send_waiters_.take_all();
      while (!buffer_.empty()) buffer_.move_front_to(into);
      for (Waiter* send = admitted; send != nullptr; send = send->next) {
        into.push_back(std::move(static_cast<SendNode<T>*>(send)->message));
      }
    }
    const bool disconnected = senders_ == 0 || !receiving_;
    lock.unlock();
    WaitList<SendNode<T>>::complete_each(admitted, [](SendNode<T>& send) { send.complete({}); });
    return disconnected;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  // The last sender wakes a waiting receive with the end (the buffer is empty then).
  void drop_sender() {
    flush_gathered_here_on_drop();
    std::unique_lock lock(mutex_);
    if (--senders_ > 0) return;
    RecvNode<T>* receives = recv_waiters_.take_all();
    const Notify* arrivals = arrivals_;
    lock.unlock();
    WaitList<RecvNode<T>>::complete_each(receives, [](RecvNode<T>& r) { r.complete(std::nullopt); });
    if (arrivals) arrivals->notify_one();
  }

  // Refuses further sends, failing the waiting ones; buffered messages stay receivable, and
  // a receive waiting on the empty buffer ends.
  void close() {
    flush_gathered_here();
    std::unique_lock lock(mutex_);
    receiving_ = false;
    SendNode<T>* sends = send_waiters_.take_all();
    RecvNode<T>* receives = recv_waiters_.take_all();
    const Notify* arrivals = arrivals_;
    lock.unlock();
    WaitList<SendNode<T>>::complete_each(
        sends, [](SendNode<T>& s) { s.complete(unexpected(SendError<T>{std::move(s.message)})); });
    WaitList<RecvNode<T>>::complete_each(receives, [](RecvNode<T>& r) { r.complete(std::nullopt); });
    if (arrivals) arrivals->notify_one();
  }

  void drop_receiver() {
    flush_gathered_here_on_drop();
    close();
    MessageRing<T> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(buffer_);
  }

  bool is_closed() {
    std::lock_guard lock(mutex_);
    return !receiving_;
  }

  void notify_arrivals(std::shared_ptr<const Notify> arrivals) {
    std::lock_guard lock(mutex_);
    arrivals_ = arrivals.get();
    if (arrivals && std::find(kept_arrivals_.begin(), kept_arrivals_.end(), arrivals) == kept_arrivals_.end()) {
      kept_arrivals_.push_back(std::move(arrivals));
    }
  }

  // A send that never waits (unbounded channels).
  SendResult send_now(T&& message) {
    flush_gathered_here();
    std::unique_lock lock(mutex_);
    if (!receiving_) return unexpected(SendError<T>{std::move(message)});
    deliver(lock, std::move(message));
    return {};
  }

  // Gathers the message on this thread when its turns gather sends (true; it goes to the channel
  // with the others when they are through), else leaves it to the caller (false). Messages for
  // another channel gathered here before go to it first.
  static bool gather(const std::shared_ptr<ChannelCore>& core, T& message) {
    GatheredSends* const gathered = t_gathered_sends;
    if (!gathered) return false;
    StagedSends<T>& staged = staged_sends<T>();
    if (staged.core != core) {
      if (staged.core) {
        StagedSends<T>::flush(&staged);
      } else {
        gathered->add({&staged, &StagedSends<T>::flush});
      }
      staged.core = core;
    }
    staged.messages.push_back(std::move(message));
    return true;
  }

  // The gathered messages, in order, as sends that nobody awaits: each buffered, or handed to
  // the waiting receive, while there is room and no send waits, else queued as a waiting send;
  // all dropped when the receiver is gone or closed. `messages` is left empty.
  void deliver_all(std::vector<T>& messages) {
    struct Clear {
      std::vector<T>& messages;
      ~Clear() { messages.clear(); }
    } clear{messages};
    std::unique_lock lock(mutex_);
    if (!receiving_) return;
    // A waiting receive (the buffer is empty then, and no send waits) takes the first message,
    // and leaves its list once the others are placed. What was placed goes on also when a later
    // message finds no memory to wait in (that one is dropped, the failure goes on): the receive
    // must not wait beside buffered messages.
    const bool hand = !messages.empty() && !recv_waiters_.empty();
    std::size_t i = hand ? 1 : 0;
    bool buffered = false;
    const auto hand_on = [&] {
      RecvNode<T>* const receive = hand ? recv_waiters_.pop_front() : nullptr;
      const Notify* arrivals = buffered ? arrivals_ : nullptr;
      lock.unlock();
      if (receive) receive->complete(std::optional<T>(std::move(messages[0])));
      if (arrivals) arrivals->notify_one();
    };
    try {
      for (; i < messages.size() && send_waiters_.empty() && buffer_.size() < capacity_; ++i) {
        buffer_.push_back(std::move(messages[i]));
        buffered = true;
      }
      for (; i < messages.size(); ++i) send_waiters_.push_back(*new DetachedSend<T>(std::move(messages[i])));
    } catch (...) {
      hand_on();
      throw;
    }
    hand_on();
  }

  friend bool withdraw(ChannelCore& core, SendNode<T>& node) {
    return unlink_if_queued(core.mutex_, core.send_waiters_, node);
  }
  friend bool withdraw(ChannelCore& core, RecvNode<T>& node) {
    return unlink_if_queued(core.mutex_, core.recv_waiters_, node);
  }

 private:
  // Messages that this thread gathered for this channel go before anything it does to it next.
  void flush_gathered_here() {
    if (!t_gathered_sends) return;
    StagedSends<T>& staged = staged_sends<T>();
    if (staged.core.get() == this) StagedSends<T>::flush(&staged);
  }

  // As flush_gathered_here for an end that goes (in a destructor): messages that find no memory
  // to wait in are dropped, unanswered, as a closed channel drops them.
  void flush_gathered_here_on_drop() noexcept {
    try {
      flush_gathered_here();
    } catch (...) {
      // deliver_all dropped them already.
    }
  }

  // Hands the message to a waiting receive, or buffers it and notifies the arrivals.
  void deliver(std::unique_lock<SpinningMutex>& lock, T&& message) {
    if (RecvNode<T>* receive = recv_waiters_.pop_front()) {
      lock.unlock();
      receive->complete(std::optional<T>(std::move(message)));
      return;
    }
    buffer_.push_back(std::move(message));
    if (const Notify* arrivals = arrivals_) {
      lock.unlock();
      arrivals->notify_one();
    }
  }

  // Takes the oldest message; the first waiting send moves into the freed place.
  T take(std::unique_lock<SpinningMutex>& lock) {
    T message = buffer_.pop_front();
    if (SendNode<T>* send = send_waiters_.pop_front()) {
      buffer_.push_back(std::move(send->message));
      lock.unlock();
      send->complete({});
    }
    return message;
  }

  // Every sender of a step's requests and the receiver take it, often at the same moment.
  SpinningMutex mutex_;
  MessageRing<T> buffer_;
  const std::size_t capacity_;
  std::size_t senders_ = 1;
  bool receiving_ = true;
  WaitList<SendNode<T>> send_waiters_;
  WaitList<RecvNode<T>> recv_waiters_;
  // The Notify that arrivals go to, read under the lock and notified after it: every one ever
  // given stays in kept_arrivals_ until the channel goes, so that a notification on its way
  // outlives a change, and a send copies no counted reference (one counter that every sender
  // would bump in turn).
  const Notify* arrivals_ = nullptr;
  std::vector<std::shared_ptr<const Notify>> kept_arrivals_;
};

// A counted reference to the channel that one sender holds.
template <class T>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  SenderHandle(const SenderHandle& other) : core_(other.core_) { core_->add_sender(); }
  SenderHandle(SenderHandle&&) noexcept = default;
  SenderHandle& operator=(SenderHandle other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~SenderHandle() {
    if (core_) core_->drop_sender();
  }

  ChannelCore<T>& operator*() const { return *core_; }
  ChannelCore<T>* operator->() const { return core_.get(); }
  const std::shared_ptr<ChannelCore<T>>& shared() const { return core_; }

 private:
  std::shared_ptr<ChannelCore<T>> core_;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel();

// A sending end of a bounded channel; copies are further senders.
template <class T>
class Sender {
 public:
  // Waits for a free place, then buffers the message (or hands it to a waiting receive).
  // Completes with SendError, giving the message back, when the receiver is gone or closed,
  // also while waiting.
  template <class Token = DefaultToken>
  auto send(T message, Token&& token = {}) const {
    return detail::start_wait<detail::SendNode<T>, Result<void, SendError<T>>>(
        std::forward<Token>(token), core_.shared(), detail::AsIs{},
        [core = core_.shared().get(), sent = std::move(message)](auto&& make) mutable {
          return core->begin_send(sent, make);
        });
  }

  // Sends only if a place is free and no sender is waiting for one.
  Result<void, TrySendError<T>> try_send(T message) const { return core_->try_send(std::move(message)); }

  // Inside the turns that run_parts_shared runs on this thread, takes the message as a send that
  // nobody awaits and returns true: it waits here with the others these turns gather and goes
  // to the channel with them, in order and under one lock, once the thread is through its run
  // of turns (before their part counts as done). There it is buffered while a place is free and
  // no sender waits, else queued as a waiting send, and dropped, unanswered, when the receiver
  // is gone or closed. Any other send, close or drop of this channel on this thread hands on what it
  // gathered first; a task that gathers a message awaits what answers it before it sends again, so its
  // messages keep their order. Elsewhere returns false and leaves `message` as it was.
  bool gather(T& message) const { return detail::ChannelCore<T>::gather(core_.shared(), message); }

  // send() for a thread outside the task runtime: blocks the thread while the buffer is full.
  Result<void, SendError<T>> blocking_send(T message) const {
    return detail::block_until<detail::SendNode<T>>("Sender::blocking_send",
                                                    [&](auto&& make) { return core_->begin_send(message, make); });
  }

  // True once the receiver is gone or closed.
  bool is_closed() const { return core_->is_closed(); }

  // Closes the channel for every end, as Receiver::close: waiting and later sends fail and get
  // their messages back, a waiting receive of an empty buffer ends, what is buffered can still
  // be received. Closing again does nothing.
  void close() const { core_->close(); }

 private:
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  friend std::pair<Sender, Receiver<T>> channel<T>(std::size_t);

  detail::SenderHandle<T> core_;
};

// A sending end of an unbounded channel; copies are further senders.
template <class T>
class UnboundedSender {
 public:
  // Never waits; fails, giving the message back, when the receiver is gone or closed.
  Result<void, SendError<T>> send(T message) const { return core_->send_now(std::move(message)); }

  bool is_closed() const { return core_->is_closed(); }
  // As Sender::close.
  void close() const { core_->close(); }

 private:
  explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  friend std::pair<UnboundedSender, Receiver<T>> unbounded_channel<T>();

  detail::SenderHandle<T> core_;
};

// The receiving end; dropping it drops what is buffered and fails the waiting senders.
template <class T>
class Receiver {
 public:
  // The oldest message; an empty optional once the channel is closed (every sender gone, or
  // close() called) and everything buffered has been received.
  template <class Token = DefaultToken>
  auto recv(Token&& token = {}) {
    return detail::start_wait<detail::RecvNode<T>, std::optional<T>>(
        std::forward<Token>(token), core_.shared(), detail::AsIs{},
        [core = core_.shared().get()](auto&& make) { return core->begin_recv(make); });
  }

  Result<T, TryRecvError> try_recv() { return core_->try_recv(); }

  // Appends every message try_recv would give now, oldest first, to `into`, under one lock of
  // the channel; true when the channel is closed and nothing is left (try_recv's
  // Disconnected), false while more may come (its Empty).
  bool try_recv_all(std::vector<T>& into) { return core_->try_recv_all(into); }

  // recv() for a thread outside the task runtime.
  std::optional<T> blocking_recv() {
    return detail::block_until<detail::RecvNode<T>>("Receiver::blocking_recv",
                                                    [&](auto&& make) { return core_->begin_recv(make); });
  }

  // Refuses further sends (waiting senders fail and get their messages back); what is
  // buffered can still be received.
  void close() { core_->close(); }

  // From now on every message that is buffered, and the end of the channel (closed, or its
  // last sender gone), also notifies `arrivals`; a message handed to a waiting receive does
  // not. A receiver that waits for `arrivals` and takes the messages with try_recv misses
  // none: one that comes after its last try_recv leaves a permit at the least.
  void notify_arrivals(std::shared_ptr<const Notify> arrivals) { core_->notify_arrivals(std::move(arrivals)); }

 private:
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  friend std::pair<Sender<T>, Receiver> channel<T>(std::size_t);
  friend std::pair<UnboundedSender<T>, Receiver> unbounded_channel<T>();

  detail::End<detail::ChannelCore<T>, &detail::ChannelCore<T>::drop_receiver> core_;
};

// A channel that buffers up to `capacity` messages (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) panic("mpsc bounded channel requires buffer > 0");
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel whose sends never wait: a first-in, first-out queue of any length.
template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(static_cast<std::size_t>(-1));
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace base::async
