// The executor of a task (inside the runtime's sources only): it runs the task's steps one
// at a time on the runtime's threads and makes the task's context current around each.
#pragma once

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "base/async/detail/task_step.h"
#include "base/async/runtime.h"
#include "base/async/wake_batch.h"
#include "base/internal/current_span.h"

namespace base::async::detail {

class Strand;

// What a task sees while it runs: its runtime, the strand that orders its steps (none where
// one thread runs everything), its task-local scopes, innermost first, and the telemetry span
// it runs in (none outside one), this thread's current span around each of its steps.
//
// One coroutine thread (a co_spawn) runs on a context, never two side by side: a coroutine
// spawned beside the current one takes a context of its own (fork_executor). So the span,
// which in_span sets while an operation runs, is read and written by the steps of that one
// thread only, one after the other.
struct TaskContext {
  Runtime::Impl* runtime = nullptr;
  std::shared_ptr<Strand> strand;
  std::shared_ptr<const TaskContext> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  mutable std::shared_ptr<const log::SpanData> span;
  // Awaits of the task that went on at once, without a round through the executor.
  mutable unsigned ready_awaits = 0;
  // On a spawned task's root context: set when the task is asked to abort, before the abort
  // reaches its awaits. None elsewhere (child contexts, block_on).
  std::shared_ptr<const std::atomic<bool>> aborted;
};

// The context of the task running on this thread, and the strand being drained here.
extern thread_local const TaskContext* t_context;
extern thread_local const Strand* t_strand;
// The strands that this thread wakes inside a WakeBatch; null outside one.
extern thread_local GatheredTurns* t_gathered;

// The event loop of the runtime's threads.
boost::asio::io_context& runtime_context(Runtime::Impl& runtime) noexcept;

// Calls `f` with `context` as the thread's current task and its span as the thread's span, as
// every step of a task runs. The thread's span is restored also when the step began outside a
// span: an in_span of the step may have entered one.
template <class F>
void in_context(const TaskContext& context, F&& f) {
  struct Restore {
    const TaskContext* outer;
    ~Restore() { t_context = outer; }
  } restore{std::exchange(t_context, &context)};
  struct RestoreSpan {
    std::shared_ptr<const log::SpanData> outer;
    ~RestoreSpan() { (void)log::exchange_current_span(std::move(outer)); }
  } restore_span{log::exchange_current_span(context.span)};
  std::forward<F>(f)();
}

// The steps of one task on a runtime of several threads: functions given to it run one at a
// time, in order, so that an abort can be delivered between two steps.
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  Strand() = default;
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;
  ~Strand();

  // Runs `f` after the steps queued before it, through `executor` (an executor of the
  // runtime's event loop). A dispatch from inside this strand runs at once.
  template <class Executor, class F>
  void execute(const Executor& executor, F&& f) {
    if (t_strand == this &&
        boost::asio::query(executor, boost::asio::execution::blocking) != boost::asio::execution::blocking.never) {
      std::forward<F>(f)();
      return;
    }
    execute_step(executor, new StepOf<std::decay_t<F>>(std::forward<F>(f)));
  }

  // Runs `step` after the steps queued before it, never inline; the strand owns it.
  template <class Executor>
  void execute_step(const Executor& executor, TaskStep* step) {
    {
      std::lock_guard lock(mutex_);
      push(step);
      if (scheduled_) return;
      scheduled_ = true;
    }
    schedule(executor);
  }

  // One turn of a strand that a WakeBatch gathered, on a thread of `runtime`.
  void gathered_turn(Runtime::Impl& runtime);

 private:
  static constexpr int kStepsPerTurn = 64;

  using Step = TaskStep;

  template <class F>
  class StepOf final : public Step {
   public:
    explicit StepOf(F f) : f_(std::move(f)) {}
    void run() override {
      F f = std::move(f_);
      delete this;
      std::move(f)();
    }

   private:
    F f_;
  };

  // A turn scheduled from a thread of the runtime is a continuation: it waits in that
  // thread's own queue until the running handler returns and then goes to the shared queue,
  // where this thread (or another one that it wakes for more work) takes it. So a task that
  // wakes or spawns another one hands it on without waking a sleeping thread first, as a
  // completion (deferred) already does. From any other thread the turn is posted. Inside a
  // WakeBatch of the same runtime the turn is gathered and handed on with the batch.
  template <class Executor>
  void schedule(const Executor& executor) {
    if (t_gathered &&
        &boost::asio::query(executor, boost::asio::execution::context) == &runtime_context(*t_gathered->runtime)) {
      t_gathered->strands.push_back(shared_from_this());
      return;
    }
    auto never = boost::asio::require(executor, boost::asio::execution::blocking.never,
                                      boost::asio::execution::relationship.continuation);
    never.execute([self = shared_from_this(), never] { self->turn(never); });
  }

  // Runs up to kStepsPerTurn steps, then hands the thread back to the event loop and, if
  // steps are left (also after a step threw), schedules the next turn. The look that finds no
  // step left also ends the turn, under the same lock.
  template <class Executor>
  void turn(const Executor& executor) {
    struct Leave {
      Strand& strand;
      const Executor& executor;
      const Strand* outer;
      bool ended = false;
      ~Leave() {
        t_strand = outer;
        if (ended) return;
        std::unique_lock lock(strand.mutex_);
        if (!strand.head_) {
          strand.scheduled_ = false;
          return;
        }
        lock.unlock();
        strand.schedule(executor);
      }
    } leave{*this, executor, std::exchange(t_strand, this)};
    for (int budget = kStepsPerTurn; budget > 0; --budget) {
      Step* step;
      {
        std::lock_guard lock(mutex_);
        step = pop();
        if (!step) {
          scheduled_ = false;
          leave.ended = true;
          return;
        }
      }
      step->run();
    }
  }

  void push(Step* step) noexcept;
  Step* pop() noexcept;

  std::mutex mutex_;
  Step* head_ = nullptr;
  Step* tail_ = nullptr;
  bool scheduled_ = false;  // a turn is queued or running
};

// The executor of a task: Inner is an executor of the runtime's io_context (with whatever
// properties were required of it). Small enough to live inside an any_io_executor.
template <class Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, std::shared_ptr<const TaskContext> context) noexcept
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<const TaskContext>& context() const noexcept { return context_; }
  // The context, taken out of an executor that is not used again.
  std::shared_ptr<const TaskContext> release_context() && noexcept { return std::move(context_); }

  template <class F>
  void execute(F&& f) const {
    Installed<std::decay_t<F>> installed{context_, std::forward<F>(f)};
    if (Strand* strand = context_->strand.get()) {
      strand->execute(inner_, std::move(installed));
    } else {
      inner_.execute(std::move(installed));
    }
  }

  template <class Property>
  auto query(const Property& property) const -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner_, property);
  }

  // Timers and I/O objects of a task live on its runtime's event loop, also those of a task
  // that block_on runs on a loop of the calling thread: that loop only runs the task's steps,
  // so the thread sleeps between them without a poll for I/O of its own.
  boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept {
    return runtime_context(*context_->runtime);
  }
  template <class U>
  U query(boost::asio::execution::context_as_t<U>) const noexcept {
    return runtime_context(*context_->runtime);
  }

  template <class Property>
  auto require(const Property& property) const
      -> ContextExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
    return {boost::asio::require(inner_, property), context_};
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Installed {
    std::shared_ptr<const TaskContext> context;
    F function;

    void operator()() { in_context(*context, std::move(function)); }
  };

  Inner inner_;
  std::shared_ptr<const TaskContext> context_;
};

using TaskExecutor = ContextExecutor<boost::asio::io_context::executor_type>;

// The context of a new task of `runtime`, ordered by `strand` unless that is null, with the
// task's abort flag when it is a spawned one.
std::shared_ptr<const TaskContext> root_context(Runtime& runtime, std::shared_ptr<Strand> strand,
                                                std::shared_ptr<const std::atomic<bool>> aborted = nullptr);

// Inside block_on on this thread.
bool blocking_on_this_thread() noexcept;

}  // namespace base::async::detail
