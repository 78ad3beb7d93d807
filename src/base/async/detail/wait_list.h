// The waiting side of the async primitives, independent of the task runtime. A suspended
// operation is a node linked into its primitive's FIFO while it waits; the primitive's
// lock guards the links. The primitive completes a node once, outside its lock, with the
// node's value; a node that is cancelled first is withdrawn from the FIFO instead.
//
// A primitive starts a wait through `begin(make)`: under its lock it either returns the
// value at once or calls `make(node arguments...)` for a new node and queues it. `make` gives
// no node when the caller only looks whether the value is there (a wait that goes on at once
// when it is); nothing is queued then and the primitive is left as it was. `begin` must not
// throw: an exception from an initiation would escape the runtime's event loop instead of
// reaching the awaiting coroutine, so checks that may fail run before it. The node is an
// `Operation` (operation.h) for an asynchronous wait, a `BlockingWaiter` for a thread that
// blocks.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/detail/asio_fwd.h"

namespace base::async {
class Runtime;
}  // namespace base::async

namespace base::async::detail {

class Waiter {
 public:
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool queued = false;

 protected:
  Waiter() = default;
  ~Waiter() = default;
};

// An intrusive FIFO of nodes of one type.
template <class NodeT>
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  NodeT* front() const noexcept { return static_cast<NodeT*>(head_); }

  // Queues the node that a wait's `make` gave, if any.
  void push_back(NodeT* node) noexcept {
    if (node) push_back(*node);
  }

  void push_back(NodeT& node) noexcept {
    Waiter& w = node;
    w.prev = tail_;
    w.next = nullptr;
    w.queued = true;
    (tail_ ? tail_->next : head_) = &w;
    tail_ = &w;
  }

  void remove(NodeT& node) noexcept {
    Waiter& w = node;
    (w.prev ? w.prev->next : head_) = w.next;
    (w.next ? w.next->prev : tail_) = w.prev;
    w.prev = w.next = nullptr;
    w.queued = false;
  }

  NodeT* pop_front() noexcept {
    NodeT* node = front();
    if (node) remove(*node);
    return node;
  }

  // Unlinks the leading nodes for which `accept(node)` holds and returns them as a chain
  // for `complete_each`, to be completed after the lock is released.
  template <class Accept>
  NodeT* take_while(Accept&& accept) noexcept {
    Waiter* first = head_;
    Waiter* last = nullptr;
    Waiter* rest = head_;
    while (rest && accept(static_cast<NodeT&>(*rest))) {
      rest->queued = false;
      last = rest;
      rest = rest->next;
    }
    if (!last) return nullptr;
    last->next = nullptr;
    head_ = rest;
    (rest ? rest->prev : tail_) = nullptr;
    return static_cast<NodeT*>(first);
  }

  NodeT* take_all() noexcept {
    return take_while([](NodeT&) { return true; });
  }

  // Calls `complete(node)` for each node of a chain from `take_all` (a node may be gone
  // once it is completed).
  template <class F>
  static void complete_each(NodeT* chain, F&& complete) {
    while (chain) {
      NodeT* next = static_cast<NodeT*>(static_cast<Waiter*>(chain)->next);
      complete(*chain);
      chain = next;
    }
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// The usual withdrawal of a cancelled node: unlinks it unless it was taken already.
template <class Mutex, class NodeT>
bool unlink_if_queued(Mutex& mutex, WaitList<NodeT>& list, NodeT& node) {
  std::lock_guard lock(mutex);
  if (!node.queued) return false;
  list.remove(node);
  return true;
}

// A move-only reference to a primitive's core, for one end of it: dropping the end calls
// `Release` on the core.
template <class Core, void (Core::*Release)()>
class End {
 public:
  explicit End(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  End(End&&) noexcept = default;
  End& operator=(End other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  // Inline: most ends that go are moved-from ones (a request's reply slot once its answer went),
  // which only check their pointer.
  ~End() {
    if (core_) release();
  }

  Core* operator->() const { return core_.get(); }
  const std::shared_ptr<Core>& shared() const { return core_; }
  // The core without this end's release: for an end whose last operation already did what
  // the release would.
  std::shared_ptr<Core> take() && noexcept { return std::move(core_); }

 private:
  [[gnu::noinline]] void release() { (core_.get()->*Release)(); }

  std::shared_ptr<Core> core_;
};

// A waiting operation that completes with one `Value`. Node types also define
//   static Value aborted_value();
// the value a cancelled wait is completed with (never seen by a co_await, which throws).
template <class V>
class Node : public Waiter {
 public:
  using Value = V;
  // Called once, outside the primitive's lock.
  virtual void complete(Value value) = 0;

 protected:
  ~Node() = default;
};

// The adapter of a wait whose handler takes the node's value as it is.
struct AsIs {
  template <class V>
  V operator()(V&& value) const {
    return std::forward<V>(value);
  }
};

// Starts an asynchronous wait of `Handler` (see above). Defined in operation.h, which
// base/async/task.h includes: a translation unit that starts an asynchronous wait includes
// task.h.
template <class NodeT, class Handler>
struct Start;

// The wait of a primitive for a completion token: `begin(make)` as above (called more than
// once, so it keeps what it needs, such as a message to send, until a call takes it), `V`
// the value the handler gets (void: the error code alone), `adapter` maps the node's value to
// it. For a co_await with the default token, a value that is there at the await is taken at
// once and the coroutine goes on without suspending. Defined in operation.h.
template <class NodeT, class V, class Token, class Owner, class Adapter, class Begin>
auto start_wait(Token&& token, std::shared_ptr<Owner> owner, Adapter adapter, Begin begin);
// start_wait() without the look for a value that is there at the await: the wait starts at once.
template <class NodeT, class V, class Token, class Owner, class Adapter, class Begin>
auto initiate_wait(Token&& token, std::shared_ptr<Owner> owner, Adapter adapter, Begin begin);

// Whether an await whose value is there may go on at once. Every so many times a task's ready
// await still takes a round through its executor, as a waiting one does, so that a task whose
// waits are always ready lets the other steps of its thread run and sees an abort.
bool ready_turn_left() noexcept;

// Stops with a Panic on a thread that runs tasks: blocking there would stall the runtime.
void assert_may_block(const char* operation);

// Stops with a Panic in a forked child for a runtime that the parent started: its threads,
// which run what the operation waits for, are not in this process.
void assert_threads_here(const Runtime& runtime, const char* operation);

// A node for a thread that blocks until the primitive completes it.
template <class NodeT>
class BlockingWaiter final : public NodeT {
 public:
  using Value = typename NodeT::Value;

  template <class... Args>
  explicit BlockingWaiter(Args&&... args) : NodeT(std::forward<Args>(args)...) {}

  void complete(Value value) override {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
    done_.notify_one();
  }

  Value wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<Value> value_;
};

// Moving the value copies all bytes of a trivially copyable variant, also those of its
// inactive alternative, which GCC reports as "may be used uninitialized".
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Runs `begin` with a blocking node and waits for its value.
template <class NodeT, class Begin>
typename NodeT::Value block_until(const char* operation, Begin&& begin) {
  assert_may_block(operation);
  std::optional<BlockingWaiter<NodeT>> waiter;
  std::optional<typename NodeT::Value> now =
      begin([&](auto&&... args) -> NodeT* { return &waiter.emplace(std::forward<decltype(args)>(args)...); });
  if (now) return std::move(*now);
  return waiter->wait();
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace base::async::detail
