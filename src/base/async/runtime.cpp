#include "base/async/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/async/detail/blocking_pool.h"
#include "base/async/task.h"
#include "base/event.h"
#include "base/once_cell.h"
#include "base/panic.h"

namespace base::async {

namespace asio = boost::asio;

namespace detail {

// What a task sees while it runs: its runtime and its task-local scopes, innermost first.
struct TaskContext {
  Runtime::Impl* runtime = nullptr;
  std::shared_ptr<const TaskContext> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

namespace {

thread_local const TaskContext* t_context = nullptr;   // the task running on this thread
thread_local const Runtime::Impl* t_worker_of = nullptr;  // the runtime this thread works for
thread_local bool t_blocking = false;                   // inside block_on

// An executor that makes a task's context current on the thread for every function it
// runs: all code of a task, whichever thread resumes it, sees the task's context.
template <class Inner>
class ContextExecutor {
 public:
  ContextExecutor(Inner inner, std::shared_ptr<const TaskContext> context) noexcept
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const Inner& inner() const noexcept { return inner_; }
  const std::shared_ptr<const TaskContext>& context() const noexcept { return context_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Installed<std::decay_t<F>>{context_, std::forward<F>(f)});
  }

  template <class Property>
  auto query(const Property& property) const -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> ContextExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
    return {asio::require(inner_, property), context_};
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

    void operator()() {
      struct Restore {
        const TaskContext* outer;
        ~Restore() { t_context = outer; }
      } restore{std::exchange(t_context, context.get())};
      std::move(function)();
    }
  };

  Inner inner_;
  std::shared_ptr<const TaskContext> context_;
};

// A task on a runtime of several threads runs on a strand of its own, so that an abort can be
// delivered to it between its steps; on a single thread (a single-threaded runtime, block_on)
// that comes free.
using StrandExecutor = ContextExecutor<asio::strand<asio::io_context::executor_type>>;
using SerialExecutor = ContextExecutor<asio::io_context::executor_type>;

std::shared_ptr<const TaskContext> root_context(Runtime& runtime) {
  return std::make_shared<const TaskContext>(TaskContext{&runtime.impl(), nullptr, nullptr, nullptr});
}

}  // namespace

class TaskCore {
 public:
  TaskCore(Runtime::Impl& runtime, asio::any_io_executor executor)
      : runtime(&runtime), executor(std::move(executor)) {}

  Runtime::Impl* const runtime;
  const asio::any_io_executor executor;  // the task's strand
  asio::cancellation_signal signal;      // used on the strand only
  bool ended = false;                    // used on the strand only
  std::atomic<bool> aborted{false};
  std::list<std::weak_ptr<TaskCore>>::iterator registration;
};

}  // namespace detail

struct Runtime::Impl {
  Impl(Runtime& owner, std::size_t worker_threads)
      : owner(&owner), io(static_cast<int>(worker_threads)), work(io.get_executor()) {}

  void run_worker() {
    detail::t_worker_of = this;
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& error) {
        VL_ERROR("base::async", "a handler of the task runtime failed: {}", error.what());
      } catch (...) {
        VL_ERROR("base::async", "a handler of the task runtime failed with an unknown exception");
      }
    }
  }

  void add_task(const std::shared_ptr<detail::TaskCore>& core) {
    std::lock_guard lock(tasks_mutex);
    core->registration = tasks.insert(tasks.end(), core);
  }

  void remove_task(detail::TaskCore& core) {
    std::lock_guard lock(tasks_mutex);
    tasks.erase(core.registration);
  }

  void abort_tasks() {
    std::vector<std::shared_ptr<detail::TaskCore>> running;
    {
      std::lock_guard lock(tasks_mutex);
      for (const auto& task : tasks) {
        if (auto core = task.lock()) running.push_back(std::move(core));
      }
    }
    for (const auto& core : running) detail::abort_task(core);
  }

  void join() {
    for (std::thread& thread : threads) thread.join();
  }

  std::atomic<Runtime*> owner;  // null once the runtime is dropped
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::mutex tasks_mutex;
  std::list<std::weak_ptr<detail::TaskCore>> tasks;
  detail::BlockingPool blocking;
};

Runtime::Runtime(std::size_t worker_threads) {
  if (worker_threads == 0) worker_threads = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(*this, worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->run_worker(); });
  }
}

Runtime::~Runtime() {
  impl_->owner = nullptr;
  impl_->abort_tasks();
  impl_->work.reset();
  if (detail::t_context || detail::t_worker_of || detail::t_blocking) {
    // Never block a thread that runs tasks (perhaps one of this runtime's own): the
    // runtime ends on a thread of its own.
    std::thread([impl = std::move(impl_)] { impl->join(); }).detach();
    return;
  }
  impl_->join();
}

std::size_t Runtime::worker_threads() const { return impl_->threads.size(); }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

Runtime& Runtime::current() {
  if (!detail::t_context) panic("no task of a runtime runs on this thread");
  Runtime* runtime = detail::t_context->runtime->owner.load();
  if (!runtime) panic("the runtime of this task has been dropped");
  return *runtime;
}

Runtime& shared_runtime() {
  static constinit OnceCell<Runtime*> runtime;
  return *runtime.get_or_init([] { return new Runtime(0); });
}

namespace detail {

void assert_may_block(const char* operation) {
  if (t_context || t_worker_of || t_blocking) {
    panic(fmt::format("{} would block a thread that runs tasks", operation));
  }
}

const void* find_task_local(const void* key) noexcept {
  for (const TaskContext* context = t_context; context; context = context->parent.get()) {
    if (context->key == key) return context->value.get();
  }
  return nullptr;
}

SpawnSite begin_spawn(Runtime& runtime) {
  // The one thread of a single-threaded runtime runs one function at a time: a task needs
  // no strand there.
  asio::any_io_executor executor =
      runtime.worker_threads() == 1
          ? asio::any_io_executor(SerialExecutor(runtime.impl().io.get_executor(), root_context(runtime)))
          : asio::any_io_executor(StrandExecutor(asio::make_strand(runtime.impl().io.get_executor()), root_context(runtime)));
  auto core = std::make_shared<TaskCore>(runtime.impl(), executor);
  runtime.impl().add_task(core);
  return {std::move(executor), core->signal.slot(), std::move(core)};
}

void abort_task(const std::shared_ptr<TaskCore>& core) {
  if (core->aborted.exchange(true)) return;
  asio::post(core->executor, [core] {
    if (!core->ended) core->signal.emit(asio::cancellation_type::terminal);
  });
}

bool abort_requested(const TaskCore& core) noexcept { return core.aborted.load(); }

void end_spawn(TaskCore& core) noexcept {
  core.ended = true;
  core.runtime->remove_task(core);
}

asio::any_io_executor scoped_executor(const asio::any_io_executor& current, const void* key,
                                      std::shared_ptr<const void> value) {
  auto extend = [&](const std::shared_ptr<const TaskContext>& parent) {
    return std::make_shared<const TaskContext>(TaskContext{parent->runtime, parent, key, std::move(value)});
  };
  if (const auto* strand = current.target<StrandExecutor>()) {
    return StrandExecutor(strand->inner(), extend(strand->context()));
  }
  if (const auto* serial = current.target<SerialExecutor>()) {
    return SerialExecutor(serial->inner(), extend(serial->context()));
  }
  panic("a task-local scope needs a task of a base::async runtime");
}

void submit_blocking(Runtime& runtime, std::unique_ptr<BlockingJob> job) {
  runtime.impl().blocking.submit(std::move(job));
}

namespace {

// The periodic call of block_on: every `period` from the start, missed ticks made up back
// to back. An exception from the tick cancels the task.
class Ticker {
 public:
  Ticker(asio::io_context& io, std::chrono::nanoseconds period, const FunctionRef<void()>& tick,
         asio::cancellation_signal& cancel)
      : timer_(io), period_(period), tick_(tick), cancel_(cancel) {}

  void start() {
    due_ = std::chrono::steady_clock::now() + period_;
    arm();
  }
  void stop() { timer_.cancel(); }
  const std::exception_ptr& failure() const { return failure_; }

 private:
  void arm() {
    timer_.expires_at(due_);
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (!error) fire();
    });
  }

  void fire() {
    for (const auto now = std::chrono::steady_clock::now(); due_ <= now; due_ += period_) {
      try {
        tick_();
      } catch (...) {
        failure_ = std::current_exception();
        cancel_.emit(asio::cancellation_type::terminal);
        return;
      }
    }
    arm();
  }

  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point due_;
  const std::chrono::nanoseconds period_;
  const FunctionRef<void()>& tick_;
  asio::cancellation_signal& cancel_;
  std::exception_ptr failure_;
};

}  // namespace

void block_on_erased(Runtime& runtime, Task<void> task, std::chrono::nanoseconds period,
                     const FunctionRef<void()>* tick) {
  assert_may_block("block_on");
  // The calling thread runs the task on an event loop of its own, kept for its next call.
  static thread_local asio::io_context local(1);
  struct Blocking {
    Blocking() { t_blocking = true; }
    ~Blocking() { t_blocking = false; }
  } blocking;

  asio::cancellation_signal cancel;
  std::optional<Ticker> ticker;
  if (tick) ticker.emplace(local, period, *tick, cancel);
  std::exception_ptr failure;
  bool ended = false;
  asio::co_spawn(SerialExecutor(local.get_executor(), root_context(runtime)), std::move(task),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                   failure = error;
                   ended = true;
                   if (ticker) ticker->stop();
                 }));
  if (ticker) ticker->start();
  local.restart();
  // An exception that escapes a handler leaves the loop; the loop still runs to its end, so
  // that nothing of this call stays queued on the thread.
  std::exception_ptr escaped;
  for (;;) {
    try {
      local.run();
      break;
    } catch (...) {
      if (!escaped) escaped = std::current_exception();
    }
  }
  if (ticker && ticker->failure()) std::rethrow_exception(ticker->failure());
  if (failure) std::rethrow_exception(failure);
  if (escaped) std::rethrow_exception(escaped);
  if (!ended) panic("the task of block_on ended without a result");
}

}  // namespace detail

}  // namespace base::async
