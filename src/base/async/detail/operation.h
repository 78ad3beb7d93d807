// The asynchronous side of a wait: an `Operation` node holds the completion handler of an
// Asio initiation (for a co_await, the suspended coroutine). It completes on the handler's
// associated executor, never inline in the thread that completes it, keeps that executor's
// work counted while it waits, and withdraws itself from its primitive when the handler's
// cancellation slot fires.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/detail/task_step.h"
#include "base/async/detail/wait_list.h"
#include "base/async/runtime.h"

// Moving a completion's value copies all bytes of a trivially copyable variant, also those of
// its inactive alternative, which GCC reports as "may be used uninitialized" (as in
// wait_list.h).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace base::async::detail {

// Invokes the handler with the error code and, unless the value is std::monostate, the
// adapted value.
template <class Handler, class Adapter, class Value>
struct Completion {
  Handler handler;
  Adapter adapter;
  boost::system::error_code error;
  Value value;

  void operator()() {
    if constexpr (std::is_same_v<Value, std::monostate>) {
      std::move(handler)(error);
    } else {
      std::move(handler)(error, std::move(adapter)(std::move(value)));
    }
  }
};

// A completion as one step of the task that waits for it, run in that task's context.
template <class Done>
class CompletionStep final : public TaskStep {
 public:
  CompletionStep(Done completion, std::shared_ptr<const TaskContext> context)
      : done_(std::move(completion)), context_(std::move(context)) {}

  // The step of the completion at `done` (moved out), for the task of `context`, in `memory`
  // (step memory of this type's size).
  static TaskStep* make(void* memory, void* done, std::shared_ptr<const TaskContext> context) {
    return ::new (memory) CompletionStep(std::move(*static_cast<Done*>(done)), std::move(context));
  }

  void run() override {
    Done done = std::move(done_);
    std::shared_ptr<const TaskContext> in = std::move(context_);
    delete this;
    run_in_task(*in, [](void* call) { (*static_cast<Done*>(call))(); }, &done);
  }

 private:
  Done done_;
  std::shared_ptr<const TaskContext> context_;
};

// The executor that a wait completes on, its work counted while the wait lasts, as
// prefer(outstanding_work.tracked) would count it. The executor of a task is kept as that
// task's context alone (taken from the handler's executor, not copied), and the completion
// goes to the task as a step of its own, without the type-erased executor's conversions and
// copies: through the task's strand, or, for a task without one (on a runtime of one thread,
// or in a block_on), straight to its event loop as the continuation that a deferral through
// its executor would queue.
class WaitExecutor {
 public:
  // `executor`: the handler's associated executor.
  explicit WaitExecutor(boost::asio::any_io_executor executor);
  WaitExecutor(const WaitExecutor&) = delete;
  WaitExecutor& operator=(const WaitExecutor&) = delete;
  ~WaitExecutor();

  // For a task's executor, takes the memory of the step that the completion will be, `size`
  // bytes, now: a completion may come on a thread where nothing may fail (a blocking pool's
  // job, a destructor), and the allocation that failed there would end the process.
  void reserve_step(std::size_t size);
  // Queues the step that `make(memory, argument, context)` makes in the reserved memory after
  // the queued steps of the task, to run in its context and never inline: true. False, with
  // nothing made, for an executor of another kind, which `other()` is then.
  bool defer_step(TaskStep* (*make)(void* memory, void* argument, std::shared_ptr<const TaskContext> context),
                  void* argument);
  const boost::asio::any_io_executor& other() const noexcept { return other_; }

 private:
  std::shared_ptr<const TaskContext> task_;
  void* step_ = nullptr;  // the reserved memory of the completion's step
  std::size_t step_size_ = 0;
  void* loop_record_ = nullptr;  // the reserved memory of the event loop's record of that step
  boost::asio::io_context* loop_ = nullptr;  // the event loop the step goes to, which counts the wait
  boost::asio::any_io_executor other_;
};

template <class Handler, class NodeT, class Owner, class Adapter>
class Operation final : public NodeT {
 public:
  using Value = typename NodeT::Value;

  // Operations come and go with every wait: their memory is kept per thread.
  static void* operator new(std::size_t size) { return allocate_step_memory(size); }
  static void operator delete(void* memory, std::size_t size) { free_step_memory(memory, size); }

  template <class... Args>
  Operation(Handler&& handler, std::shared_ptr<Owner> owner, Adapter&& adapter, Args&&... args)
      : NodeT(std::forward<Args>(args)...),
        handler_(std::move(handler)),
        adapter_(std::move(adapter)),
        owner_(std::move(owner)),
        work_(std::in_place, tracked(handler_)) {
    if constexpr (kTaskExecutor) work_->reserve_step(sizeof(CompletionStep<Completion<Handler, Adapter, Value>>));
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      refs_.store(2, std::memory_order_relaxed);
      slot.template emplace<CancelHandler>(this);
    }
  }

  void complete(Value value) override { finish({}, std::move(value)); }

 private:
  // Lives in the handler's cancellation slot, possibly after the operation completed; it
  // holds one reference so that a late signal still finds the node (and finds it no longer
  // queued).
  class CancelHandler {
   public:
    explicit CancelHandler(Operation* op) : op_(op) {}
    CancelHandler(const CancelHandler&) = delete;
    CancelHandler& operator=(const CancelHandler&) = delete;
    ~CancelHandler() { op_->release(); }

    void operator()(boost::asio::cancellation_type_t type) {
      if (type != boost::asio::cancellation_type::none) op_->cancel();
    }

   private:
    Operation* op_;
  };

  void cancel() {
    if (withdraw(*owner_, static_cast<NodeT&>(*this))) {
      finish(boost::asio::error::operation_aborted, NodeT::aborted_value());
    }
  }

  void finish(const boost::system::error_code& error, Value value) {
    {
      // The wait stops counting as work also when its completion fails to go on.
      struct Uncount {
        std::optional<WorkExecutor>& work;
        ~Uncount() { work.reset(); }
      } uncount{work_};
      Completion<Handler, Adapter, Value> done{std::move(handler_), std::move(adapter_), error, std::move(value)};
      if constexpr (kTaskExecutor) {
        // A waiting task takes the completion as a step of its own.
        if (!work_->defer_step(&CompletionStep<decltype(done)>::make, &done)) {
          boost::asio::defer(work_->other(), std::move(done));
        }
      } else {
        boost::asio::defer(*work_, std::move(done));
      }
    }
    release();
  }

  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  Handler handler_;
  Adapter adapter_;
  std::shared_ptr<Owner> owner_;
  static constexpr bool kTaskExecutor =
      std::is_same_v<boost::asio::associated_executor_t<Handler>, boost::asio::any_io_executor>;
  using WorkExecutor = std::conditional_t<
      kTaskExecutor, WaitExecutor,
      std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                                boost::asio::execution::outstanding_work.tracked))>>;

  static auto tracked(const Handler& handler) {
    if constexpr (kTaskExecutor) {
      return boost::asio::get_associated_executor(handler);
    } else {
      return boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                 boost::asio::execution::outstanding_work.tracked);
    }
  }

  std::optional<WorkExecutor> work_;
  std::atomic<int> refs_{1};
};

template <class NodeT, class H>
struct Start {
  // Starts one wait: `begin(make)` is the primitive's step (see wait_list.h).
  template <class Owner, class Adapter, class Begin>
  static void run(H h, const std::shared_ptr<Owner>& owner, Adapter adapter, Begin&& begin) {
    using Op = Operation<H, NodeT, Owner, Adapter>;
    std::optional<typename NodeT::Value> now = begin([&](auto&&... args) -> NodeT* {
      return new Op(std::move(h), owner, std::move(adapter), std::forward<decltype(args)>(args)...);
    });
    if (now) {
      auto executor = boost::asio::get_associated_executor(h);
      boost::asio::post(executor, Completion<H, Adapter, typename NodeT::Value>{
                                      std::move(h), std::move(adapter), {}, std::move(*now)});
    }
  }
};

template <class V>
struct WaitSignatureOf {
  using type = void(boost::system::error_code, V);
};
template <>
struct WaitSignatureOf<void> {
  using type = void(boost::system::error_code);
};
template <class V>
using WaitSignature = typename WaitSignatureOf<V>::type;

template <class NodeT, class V, class Token, class Owner, class Adapter, class Begin>
auto initiate_wait(Token&& token, std::shared_ptr<Owner> owner, Adapter adapter, Begin begin) {
  return boost::asio::async_initiate<Token, WaitSignature<V>>(
      [](auto handler, const std::shared_ptr<Owner>& core, Adapter adapt, Begin step) {
        Start<NodeT, decltype(handler)>::run(std::move(handler), core, std::move(adapt), step);
      },
      token, std::move(owner), std::move(adapter), std::move(begin));
}

// The co_await of a wait: the value when it is there, else the wait. Asio's coroutines take
// no awaiter of ours, so the look comes first in a coroutine of its own, whose frame costs far
// less than a suspension and a round through the task's executor.
template <class NodeT, class V, class Owner, class Adapter, class Begin>
boost::asio::awaitable<V, boost::asio::any_io_executor> ready_or_wait(std::shared_ptr<Owner> owner, Adapter adapter,
                                                                      Begin begin) {
  std::optional<typename NodeT::Value> now;
  if (ready_turn_left()) now = begin([](auto&&...) -> NodeT* { return nullptr; });
  if (!now) {
    auto waiting = initiate_wait<NodeT, V>(DefaultToken{}, std::move(owner), std::move(adapter), std::move(begin));
    co_return co_await std::move(waiting);
  }
  if constexpr (!std::is_void_v<V>) co_return adapter(std::move(*now));
}

template <class NodeT, class V, class Token, class Owner, class Adapter, class Begin>
auto start_wait(Token&& token, std::shared_ptr<Owner> owner, Adapter adapter, Begin begin) {
  if constexpr (std::is_same_v<std::decay_t<Token>, DefaultToken>) {
    return ready_or_wait<NodeT, V>(std::move(owner), std::move(adapter), std::move(begin));
  } else {
    return initiate_wait<NodeT, V>(std::forward<Token>(token), std::move(owner), std::move(adapter), std::move(begin));
  }
}

}  // namespace base::async::detail

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
