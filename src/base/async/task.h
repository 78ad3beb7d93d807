// Tasks on a runtime: coroutines (Task<T>, Asio's awaitable) that co_await the primitives
// of base/async, timers and each other.
//
//   JoinHandle<int> handle = spawn(runtime, compute());   // runs on the runtime's threads
//   Result<int, JoinError> value = co_await handle.join();
//   int answer = block_on(runtime, ask());                // the calling thread runs ask()
//
// Each spawned task runs on a strand of its own, so its code never runs on two threads at
// once. Cancellation reaches a task at an await: the awaited operation completes with
// operation_aborted, which the co_await throws, and so does every later co_await of the
// task. Exceptions (a Panic among them) end the task and reach its joiner as a JoinError;
// they never escape a runtime thread.
//
// Include this header to co_await (see the note at its end); the primitives' own headers only name their types.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/detail/blocking_pool.h"
#include "base/async/detail/operation.h"
#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/task_local.h"
#include "base/function_ref.h"
#include "base/panic.h"
#include "base/reflect.h"
#include "base/result.h"

namespace base::async {

enum class JoinErrorKind : uint8_t { Cancelled, Panicked };
VL_ENUM(JoinErrorKind, Cancelled, Panicked)

// A task that did not return: aborted before it finished, or ended by an exception whose
// text is the message.
struct JoinError {
  JoinErrorKind kind = JoinErrorKind::Cancelled;
  std::string message;

  friend bool operator==(const JoinError&, const JoinError&) = default;
};
VL_RECORD(JoinError, "JoinError", kind, message)

template <class T>
using JoinResult = Result<T, JoinError>;

// Waits for `duration` on the running task's executor.
Task<void> sleep_for(std::chrono::nanoseconds duration);

// Whether the running task has been asked to abort (its JoinHandle's abort, or its runtime
// going): its next await throws operation_aborted, and code that awaits nothing more before it
// ends may ask here. False outside a spawned task.
bool abort_requested() noexcept;

namespace detail {

// One spawned task's strand, cancellation signal and registration with its runtime.
class TaskCore;

struct SpawnSite {
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
  std::shared_ptr<TaskCore> core;
};

// A new task of `runtime`, registered so that dropping the runtime cancels it.
SpawnSite begin_spawn(Runtime& runtime);
// Makes the task's await throw operation_aborted; safe from any thread, at any time.
void abort_task(const std::shared_ptr<TaskCore>& core);
bool abort_requested(const TaskCore& core) noexcept;
// Unregisters the task once its coroutine has ended.
void end_spawn(TaskCore& core) noexcept;

JoinError join_error(std::exception_ptr failure, bool aborted);
// Logs the panic of a task whose result nobody joined.
void report_unjoined_panic(const JoinError& error) noexcept;

// Runs `task` and hands its outcome, failures included, to `finish`.
template <class T, class Finish>
Task<void> run_task(Task<T> task, std::shared_ptr<TaskCore> core, Finish finish) {
  std::optional<JoinResult<T>> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome.emplace();
    } else {
      outcome.emplace(std::in_place, co_await std::move(task));
    }
  } catch (...) {
    outcome.emplace(unexpected(join_error(std::current_exception(), abort_requested(*core))));
  }
  finish(std::move(*outcome));
}

struct TaskEnded {
  std::shared_ptr<TaskCore> core;
  void operator()(std::exception_ptr) const { end_spawn(*core); }
};

template <class T, class Finish>
void launch(SpawnSite& site, Task<T> task, Finish finish) {
  boost::asio::co_spawn(site.executor, run_task(std::move(task), site.core, std::move(finish)),
                        boost::asio::bind_cancellation_slot(site.slot, TaskEnded{site.core}));
}

template <class T>
class JoinNode : public Node<JoinResult<T>> {
 public:
  static JoinResult<T> aborted_value() { return unexpected(JoinError{}); }

 protected:
  ~JoinNode() = default;
};

template <class T>
class JoinState {
 public:
  explicit JoinState(std::shared_ptr<TaskCore> task) : core(std::move(task)) {}
  ~JoinState() {
    if (result_ && !result_->has_value() && result_->error().kind == JoinErrorKind::Panicked) {
      report_unjoined_panic(result_->error());
    }
  }

  void finish(JoinResult<T> result) {
    std::unique_lock lock(mutex_);
    finished_ = true;
    if (JoinNode<T>* joiner = joiners_.pop_front()) {
      taken_ = true;
      lock.unlock();
      joiner->complete(std::move(result));
    } else {
      result_.emplace(std::move(result));
    }
  }

  // The Panic of a second join, at its call.
  void check_joinable() {
    std::lock_guard lock(mutex_);
    if (taken_) panic(kJoinedTwice);
  }

  template <class Make>
  std::optional<JoinResult<T>> begin_join(Make&& make) {
    std::lock_guard lock(mutex_);
    // Two joins made before either started: the later one fails as a value, since a wait
    // that is starting may not throw.
    if (taken_) return JoinResult<T>(unexpected(JoinError{JoinErrorKind::Panicked, kJoinedTwice}));
    if (result_) {
      taken_ = true;
      std::optional<JoinResult<T>> result = std::move(result_);
      result_.reset();
      return result;
    }
    joiners_.push_back(make());
    return std::nullopt;
  }

  bool finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  friend bool withdraw(JoinState& state, JoinNode<T>& node) {
    return unlink_if_queued(state.mutex_, state.joiners_, node);
  }

  const std::shared_ptr<TaskCore> core;

 private:
  static constexpr const char* kJoinedTwice = "a task's result can be joined only once";

  std::mutex mutex_;
  std::optional<JoinResult<T>> result_;
  bool finished_ = false;
  bool taken_ = false;
  WaitList<JoinNode<T>> joiners_;
};

}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task, which runs on.
template <class T>
class JoinHandle {
 public:
  // The task's result, or JoinError when it was aborted or ended by an exception. A
  // cancelled join leaves the task running and its result for a later join.
  template <class Token = DefaultToken>
  auto join(Token&& token = {}) const {
    state_->check_joinable();
    return detail::start_wait<detail::JoinNode<T>, JoinResult<T>>(
        std::forward<Token>(token), state_, detail::AsIs{},
        [state = state_.get()](auto&& make) { return state->begin_join(make); });
  }

  // Cancels the task at its current or next await.
  void abort() const { detail::abort_task(state_->core); }
  bool is_finished() const { return state_->finished(); }

 private:
  template <class U>
  friend JoinHandle<U> spawn(Runtime& runtime, Task<U> task);
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::JoinState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(Runtime& runtime, Task<T> task) {
  detail::SpawnSite site = detail::begin_spawn(runtime);
  auto state = std::make_shared<detail::JoinState<T>>(site.core);
  detail::launch(site, std::move(task), [state](JoinResult<T> result) { state->finish(std::move(result)); });
  return JoinHandle<T>(std::move(state));
}

// Spawns on the runtime of the running task.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return spawn(Runtime::current(), std::move(task));
}

namespace detail {

// Runs `task` on the calling thread until it ends; with `tick`, calls it every `period`
// (ticks missed while busy are made up back to back). When `tick` throws, the task is
// cancelled and, once it has ended, the exception is rethrown.
void block_on_erased(Runtime& runtime, Task<void> task, std::chrono::nanoseconds period,
                     const FunctionRef<void()>* tick);

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

template <class T>
T block_on(Runtime& runtime, Task<T> task, std::chrono::nanoseconds period, const FunctionRef<void()>* tick) {
  if constexpr (std::is_void_v<T>) {
    block_on_erased(runtime, std::move(task), period, tick);
  } else {
    std::optional<T> out;
    block_on_erased(runtime, store_into(std::move(task), out), period, tick);
    return std::move(*out);
  }
}

}  // namespace detail

// Runs `task` on the calling thread, which blocks (asleep between events) until the task
// ends; its result, or its exception rethrown. Tasks that it spawns run on `runtime`. A
// Panic on a thread that already runs tasks.
template <class T>
T block_on(Runtime& runtime, Task<T> task) {
  return detail::block_on(runtime, std::move(task), {}, nullptr);
}

// block_on() that also calls `tick` every `period` while it waits, the first time one
// period after the start. An exception from `tick` abandons the task (cancelled at its
// await) and is rethrown once the task has ended.
template <class T>
T block_on(Runtime& runtime, Task<T> task, std::chrono::nanoseconds period, FunctionRef<void()> tick) {
  return detail::block_on(runtime, std::move(task), period, &tick);
}

namespace detail {

void submit_blocking(Runtime& runtime, std::unique_ptr<BlockingJob> job);

template <class R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr failure;
};

template <class R>
Task<R> await_blocking(OneshotReceiver<BlockingOutcome<R>> receiver) {
  Result<BlockingOutcome<R>, RecvError> outcome = co_await receiver.recv();
  if (!outcome) panic("the blocking pool was shut down before the call ran");
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace detail

// Runs `call` on the runtime's blocking pool at once (whether or not the result is
// awaited) and gives its result or rethrows its exception. Cancelling the await does not
// stop the call.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(Runtime& runtime, F call) {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  class Job final : public detail::BlockingJob {
   public:
    Job(F call, OneshotSender<Outcome> reply) : call_(std::move(call)), reply_(std::move(reply)) {}
    void run() noexcept override {
      Outcome outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          call_();
          outcome.value.emplace();
        } else {
          outcome.value.emplace(call_());
        }
      } catch (...) {
        outcome.failure = std::current_exception();
      }
      // The awaiting task may be gone; the outcome is dropped then.
      (void)std::move(reply_).send(std::move(outcome));
    }

   private:
    F call_;
    OneshotSender<Outcome> reply_;
  };
  auto [reply, receiver] = oneshot<Outcome>();
  detail::submit_blocking(runtime, std::make_unique<Job>(std::move(call), std::move(reply)));
  return detail::await_blocking<R>(std::move(receiver));
}

template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F call) {
  return spawn_blocking(Runtime::current(), std::move(call));
}

// Runs `task` with `local` bound to `value` (a scope; see task_local.h). The task runs as
// a child on the caller's strand; cancelling the caller cancels it.
template <class L, class R>
Task<R> with_local(const TaskLocal<L>& local, L value, Task<R> task);

namespace detail {

// The executor of a child task: the caller's strand, its task context with `key` bound to
// `value`. A Panic outside a task of a runtime.
boost::asio::any_io_executor scoped_executor(const boost::asio::any_io_executor& current, const void* key,
                                             std::shared_ptr<const void> value);

template <class R>
Task<R> run_child(boost::asio::any_io_executor executor, Task<R> task) {
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(std::move(executor), std::move(task), boost::asio::use_awaitable);
  } else {
    std::optional<R> out;
    co_await boost::asio::co_spawn(std::move(executor), store_into(std::move(task), out), boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace detail

template <class L, class R>
Task<R> with_local(const TaskLocal<L>& local, L value, Task<R> task) {
  boost::asio::any_io_executor executor = detail::scoped_executor(co_await boost::asio::this_coro::executor, &local,
                                                                  std::make_shared<const L>(std::move(value)));
  co_return co_await detail::run_child(std::move(executor), std::move(task));
}

}  // namespace base::async

// Note: awaited temporaries
// GCC 11 and 12 (seen with 11.3 and 12.2, the compiler of the build) mistranslate some
// temporaries of a coroutine's full-expression that holds a co_await (the awaited call, its
// arguments, anything else in the same expression):
// - they destroy parts of a temporary twice, once with it and once on their own, where the
//   temporary is an aggregate made from braces (`send(Request{a, b})`, an argument `{src,
//   address}`, an aggregate parameter's default `= {}`), a lambda (its captures) or an
//   operand of a conditional expression; a shared_ptr is released twice, a string freed twice;
// - they reject an initializer list ("array used as initializer");
// - they stop with an internal error on a statement expression that holds a co_await and a
//   co_return, which is why VL_CO_TRY takes a result already awaited.
// The workaround: such values are made and named in a statement of their own before the one
// that awaits, and so is the operation or task made from them:
//   auto sending = input.send(Request{a, b});
//   auto sent = co_await std::move(sending);
// A temporary of a class with constructors, outside a conditional expression, is destroyed
// once. AwaitedTemporaries in base/tests/awaited_temporaries_test.cpp shows the fault: it
// expects it from GCC 12 and older, none from other compilers, and fails where a compiler
// proves it wrong (a GCC without the fault: the workaround may go for it).
