// A set of spawned tasks joined in the order they finish. Dropping the set aborts the
// tasks still running, so that returning early from a join loop cancels the rest.
//
//   TaskSet<Result<void, DeviceError>> plans;
//   for (const Plan& plan : all) plans.spawn(execute(plan));
//   VL_TRY(co_await try_join_all(plans));   // the first error aborts the others
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/task.h"

namespace base::async {

namespace detail {

template <class T>
class NextNode : public Node<std::optional<JoinResult<T>>> {
 public:
  static std::optional<JoinResult<T>> aborted_value() { return std::nullopt; }

 protected:
  ~NextNode() = default;
};

template <class T>
class TaskSetState {
 public:
  void add(std::shared_ptr<TaskCore> core) {
    std::lock_guard lock(mutex_);
    running_.push_back(std::move(core));
  }

  void finish(const TaskCore* core, JoinResult<T> result) {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& c) { return c.get() == core; });
    std::swap(*it, running_.back());
    running_.pop_back();
    if (NextNode<T>* joiner = joiners_.pop_front()) {
      lock.unlock();
      joiner->complete(std::optional<JoinResult<T>>(std::move(result)));
    } else {
      finished_.push_back(std::move(result));
    }
  }

  template <class Make>
  std::optional<std::optional<JoinResult<T>>> begin_next(Make&& make) {
    std::lock_guard lock(mutex_);
    if (!finished_.empty()) {
      std::optional<JoinResult<T>> next(std::move(finished_.front()));
      finished_.pop_front();
      return next;
    }
    if (running_.empty()) return std::optional<std::optional<JoinResult<T>>>(std::in_place);
    joiners_.push_back(make());
    return std::nullopt;
  }

  std::optional<JoinResult<T>> try_next() {
    std::lock_guard lock(mutex_);
    if (finished_.empty()) return std::nullopt;
    std::optional<JoinResult<T>> next(std::move(finished_.front()));
    finished_.pop_front();
    return next;
  }

  void abort_all() {
    std::vector<std::shared_ptr<TaskCore>> running;
    {
      std::lock_guard lock(mutex_);
      running = running_;
    }
    for (const auto& core : running) abort_task(core);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return running_.size() + finished_.size();
  }

  friend bool withdraw(TaskSetState& state, NextNode<T>& node) {
    return unlink_if_queued(state.mutex_, state.joiners_, node);
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<TaskCore>> running_;
  std::deque<JoinResult<T>> finished_;
  WaitList<NextNode<T>> joiners_;
};

}  // namespace detail

template <class T>
class TaskSet {
 public:
  TaskSet() : state_(std::make_shared<detail::TaskSetState<T>>()) {}
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (state_) state_->abort_all();
    state_ = std::move(other.state_);
    return *this;
  }
  ~TaskSet() {
    if (state_) state_->abort_all();
  }

  void spawn(Runtime& runtime, Task<T> task) {
    detail::SpawnSite site = detail::begin_spawn(runtime);
    state_->add(site.core);
    detail::launch(site, std::move(task), [state = state_, core = site.core.get()](JoinResult<T> result) {
      state->finish(core, std::move(result));
    });
  }
  // Spawns on the runtime of the running task.
  void spawn(Task<T> task) { spawn(Runtime::current(), std::move(task)); }

  // The result of the next task to finish; an empty optional when no task is left.
  template <class Token = DefaultToken>
  auto join_next(Token&& token = {}) const {
    return detail::start_wait<detail::NextNode<T>, std::optional<JoinResult<T>>>(
        std::forward<Token>(token), state_, detail::AsIs{},
        [state = state_.get()](auto&& make) { return state->begin_next(make); });
  }

  // The result of a task that has finished and is not joined yet, without waiting; nothing
  // when every task left is still running. A set whose tasks report elsewhere lets go of their
  // results this way, since each one is kept until it is joined.
  std::optional<JoinResult<T>> try_join_next() const { return state_->try_next(); }

  // Cancels every task still running at its current or next await; they still finish
  // (as Cancelled, unless they had already returned) and can be joined.
  void abort_all() const { state_->abort_all(); }

  // Tasks not joined yet.
  std::size_t size() const { return state_->size(); }
  bool empty() const { return size() == 0; }

 private:
  std::shared_ptr<detail::TaskSetState<T>> state_;
};

// Joins every task in the order they finish. The first task that returns an error ends the
// join with that error and aborts the tasks still running. A task that did not return (it
// threw or was aborted) stops the join with the Panic of unwrapping its JoinError.
template <class E>
Task<Result<void, E>> try_join_all(TaskSet<Result<void, E>>& set) {
  while (std::optional<JoinResult<Result<void, E>>> next = co_await set.join_next()) {
    Result<void, E> result = std::move(*next).value();
    if (!result) {
      set.abort_all();
      co_return result;
    }
  }
  co_return Result<void, E>();
}

}  // namespace base::async
