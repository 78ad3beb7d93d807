#include "base/async/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fenv.h>
#include <sched.h>

#include "base/async/detail/blocking_pool.h"
#include "base/async/detail/gathered_sends.h"
#include "base/async/detail/spinning_mutex.h"
#include "base/async/detail/task_executor.h"
#include "base/async/fork_executor.h"
#include "base/async/span_scope.h"
#include "base/async/task.h"
#include "base/async/wake_batch.h"
#include "base/event.h"
#include "base/forks.h"
#include "base/once_cell.h"
#include "base/panic.h"
#include "base/spin_pause.h"

namespace base::async {

namespace asio = boost::asio;

namespace detail {

thread_local const TaskContext* t_context = nullptr;
thread_local const Strand* t_strand = nullptr;
thread_local GatheredTurns* t_gathered = nullptr;
thread_local GatheredSends* t_gathered_sends = nullptr;

namespace {

thread_local const Runtime::Impl* t_worker_of = nullptr;  // the runtime this thread works for

void log_failed_handler(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& error) {
    VL_ERROR("base::async", "a handler of the task runtime failed: {}", error.what());
  } catch (...) {
    VL_ERROR("base::async", "a handler of the task runtime failed with an unknown exception");
  }
}

}  // namespace

Strand::~Strand() {
  while (Step* step = pop()) delete step;
}

void Strand::push(Step* step) noexcept {
  (tail_ ? tail_->next : head_) = step;
  tail_ = step;
}

Strand::Step* Strand::pop() noexcept {
  Step* step = head_;
  if (step) {
    head_ = step->next;
    if (!head_) tail_ = nullptr;
  }
  return step;
}

WaitExecutor::WaitExecutor(asio::any_io_executor executor) {
  auto* task = executor.target<TaskExecutor>();
  if (task == nullptr) {
    other_ = asio::prefer(std::move(executor), asio::execution::outstanding_work.tracked);
    return;
  }
  // A task with a strand runs on its runtime's event loop; one without runs its steps on the
  // loop its executor names (a block_on's own, say).
  loop_ = task->context()->strand ? &runtime_context(*task->context()->runtime) : &task->inner().context();
  task_ = std::move(*task).release_context();
  loop_->get_executor().on_work_started();
}

namespace {

// The memory a wait takes for the event loop's record of its step: asio's record of the step's
// function (a pointer) fits in it, as LoopRecordAllocator checks when it is compiled.
constexpr std::size_t kLoopRecordSize = 64;

}  // namespace

WaitExecutor::~WaitExecutor() {
  if (step_) free_step_memory(step_, step_size_);
  if (loop_record_) free_step_memory(loop_record_, kLoopRecordSize);
  if (loop_) loop_->get_executor().on_work_finished();
}

void WaitExecutor::reserve_step(std::size_t size) {
  if (!task_) return;
  step_ = allocate_step_memory(size);
  step_size_ = size;
  if (!task_->strand) loop_record_ = allocate_step_memory(kLoopRecordSize);
}

namespace {

// A step handed to an event loop: it runs there once, or is freed with the loop's queue.
struct LoopStep {
  std::unique_ptr<TaskStep> step;
  void operator()() { step.release()->run(); }
};

// Hands the event loop the record memory its wait reserved, and takes step memory for any other
// record; records go back to the step memory of the thread that ran them.
template <class T>
struct LoopRecordAllocator {
  using value_type = T;
  void* reserved;
  explicit LoopRecordAllocator(void* memory) noexcept : reserved(memory) {}
  template <class U>
  LoopRecordAllocator(const LoopRecordAllocator<U>& other) noexcept : reserved(other.reserved) {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "step memory is aligned as operator new's");
    // A record that did not fit would leave the reserved memory to nobody.
    static_assert(sizeof(T) <= kLoopRecordSize, "the event loop's record of a step outgrew the memory a wait reserves");
    if (reserved && n * sizeof(T) <= kLoopRecordSize) return static_cast<T*>(std::exchange(reserved, nullptr));
    return static_cast<T*>(allocate_step_memory(n * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t n) noexcept {
    free_step_memory(memory, n * sizeof(T) <= kLoopRecordSize ? kLoopRecordSize : n * sizeof(T));
  }
  template <class U>
  friend bool operator==(const LoopRecordAllocator& a, const LoopRecordAllocator<U>& b) noexcept {
    return a.reserved == b.reserved;
  }
};

}  // namespace

bool WaitExecutor::defer_step(TaskStep* (*make)(void*, void*, std::shared_ptr<const TaskContext>), void* argument) {
  if (!task_) return false;
  const asio::io_context::executor_type loop = loop_->get_executor();
  // The step holds the task's context, and with it the strand, until it has run.
  Strand* strand = task_->strand.get();
  std::unique_ptr<TaskStep> step(make(step_, argument, std::move(task_)));
  step_ = nullptr;  // the step's own memory now
  if (strand) {
    strand->execute_step(loop, step.release());
    return true;
  }
  // The loop's own record of the step is in memory the wait took too: asio keeps two such
  // records per thread, and a step that answers many waiting tasks hands it one each.
  asio::require(loop, asio::execution::blocking.never, asio::execution::relationship.continuation,
                asio::execution::allocator(LoopRecordAllocator<void>(std::exchange(loop_record_, nullptr))))
      .execute(LoopStep{std::move(step)});
  return true;
}

void run_in_task(const TaskContext& context, void (*call)(void*), void* argument) {
  in_context(context, [&] { call(argument); });
}

std::shared_ptr<const TaskContext> root_context(Runtime& runtime, std::shared_ptr<Strand> strand,
                                                std::shared_ptr<const std::atomic<bool>> aborted) {
  return std::make_shared<const TaskContext>(
      TaskContext{&runtime.impl(), std::move(strand), nullptr, nullptr, nullptr, nullptr, 0, std::move(aborted)});
}

class TaskCore {
 public:
  TaskCore(Runtime::Impl& owner, asio::any_io_executor task_executor, std::shared_ptr<std::atomic<bool>> abort_flag)
      : runtime(&owner), executor(std::move(task_executor)), aborted(std::move(abort_flag)) {}

  Runtime::Impl* const runtime;
  const asio::any_io_executor executor;  // the task's executor
  asio::cancellation_signal signal;      // used on the strand only
  bool ended = false;                    // used on the strand only
  // Shared with the task's root context, where abort_requested() reads it.
  const std::shared_ptr<std::atomic<bool>> aborted;
  std::list<std::weak_ptr<TaskCore>>::iterator registration;
};

// Delivers the abort of a task already marked aborted to its awaits.
void post_abort(const std::shared_ptr<TaskCore>& core);

namespace {

// The processors the calling thread may run on; the hardware's count when that is unknown.
std::size_t allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

struct SharedItems;

// Threads that stand by for the next items this runtime's threads share out (stand_by): each
// spins until items are offered here or its time is up, rather than sleeping until a request
// for help wakes it.
struct StandBy {
  // Every thread standing by takes it at once when an offer comes: a lock that sleeps would
  // put them to sleep behind each other for a pointer's copy.
  SpinningMutex mutex;
  std::shared_ptr<SharedItems> offered;  // under the mutex; null once its owner is through
  std::atomic<std::uint64_t> offers{0};
  // The threads that the next offer takes: those spinning, and those asked not started yet.
  std::atomic<std::size_t> standing{0};
  // The threads asked that have not left yet: spinning, taking an offer, or back in the event
  // loop to stand by again.
  std::atomic<std::size_t> members{0};
  // Until when they stand by (steady clock ticks): the latest time a stand_by asked for.
  std::atomic<std::chrono::steady_clock::rep> until{0};
  // The workers that wait here, apart from the event loop, while threads stand by
  // (Runtime::Impl::serve).
  std::atomic<std::size_t> apart{0};
  std::mutex apart_mutex;
  std::condition_variable apart_ended;
};

// Whether the threads standing by have stood long enough.
bool standing_time_up(const StandBy& board) {
  return std::chrono::steady_clock::now().time_since_epoch().count() >= board.until.load();
}

// Whether threads stand by now.
bool standing_on(const StandBy& board) { return board.members.load() > 0 && !standing_time_up(board); }

// Whether `workers` with `apart` of them away leave no more in the event loop than the threads
// standing by and one other, the asking task's.
bool needed_in_loop(const StandBy& board, std::size_t workers, std::size_t apart) {
  return workers - apart <= board.members.load() + 1;
}

// Waits apart from the event loop while threads stand by and more workers than needed are in
// it, at most until the standing time is up or the runtime is dropped; false when this worker
// is needed in the loop.
bool wait_apart(StandBy& board, std::size_t workers) {
  for (std::size_t apart = board.apart.load(); !needed_in_loop(board, workers, apart);) {
    if (!board.apart.compare_exchange_weak(apart, apart + 1)) continue;
    struct Back {
      std::atomic<std::size_t>& apart;
      ~Back() { apart.fetch_sub(1); }
    } back{board.apart};
    std::unique_lock lock(board.apart_mutex);
    const std::chrono::steady_clock::time_point until{std::chrono::steady_clock::duration(board.until.load())};
    board.apart_ended.wait_until(lock, until, [&board, workers] {
      return !standing_on(board) || needed_in_loop(board, workers, board.apart.load() - 1);
    });
    return true;
  }
  return false;
}

// Sends the workers waiting apart back to the event loop, to look whether they are needed.
void call_back_apart(StandBy& board) {
  if (board.apart.load() == 0) return;
  const std::lock_guard lock(board.apart_mutex);
  board.apart_ended.notify_all();
}

}  // namespace
}  // namespace detail

struct Runtime::Impl {
  Impl(Runtime& runtime, std::size_t worker_threads)
      : owner(&runtime), io(static_cast<int>(worker_threads)), work(io.get_executor()), workers(worker_threads) {}

  void run_worker() {
    detail::t_worker_of = this;
    // A thread starts with the floating-point controls of the one that made it (flush-to-zero
    // set by a library on the user's thread, say): tasks compute under the default ones, as
    // they do under block_on.
    fesetenv(FE_DFL_ENV);
    for (;;) {
      try {
        serve();
        return;
      } catch (...) {
        detail::log_failed_handler(std::current_exception());
      }
    }
  }

  // Runs the event loop's handlers until it stops. While threads stand by (stand_by), they and
  // the thread of the task that asked them do a step's work, and go back to the loop after each
  // share for what came meanwhile; every other worker waiting in the loop would be woken for
  // each handler posted or found beside another one, and take it, or the place of one standing
  // by, so that a step's work went round all the runtime's threads, none of whose caches held
  // it. Those workers wait apart instead, once back from a handler, until the standing ends.
  void serve() {
    for (;;) {
      if (detail::standing_on(standby) && detail::wait_apart(standby, workers)) continue;
      if (io.run_one() == 0) return;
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

  // The tasks marked aborted now, whose aborts are still to be delivered (deliver_aborts).
  std::vector<std::shared_ptr<detail::TaskCore>> mark_tasks_aborted() {
    std::vector<std::shared_ptr<detail::TaskCore>> running;
    {
      std::lock_guard lock(tasks_mutex);
      for (const auto& task : tasks) {
        if (auto core = task.lock()) running.push_back(std::move(core));
      }
    }
    std::erase_if(running, [](const auto& core) { return core->aborted->exchange(true); });
    return running;
  }

  static void deliver_aborts(const std::vector<std::shared_ptr<detail::TaskCore>>& marked) {
    for (const auto& core : marked) detail::post_abort(core);
  }

  void join() {
    for (std::thread& thread : threads) thread.join();
  }

  std::atomic<Runtime*> owner;  // null once the runtime is dropped
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The worker threads asked for, all of which have started once the runtime is built.
  const std::size_t workers;
  std::vector<std::thread> threads;
  std::mutex tasks_mutex;
  std::list<std::weak_ptr<detail::TaskCore>> tasks;
  detail::BlockingPool blocking;
  // The processors the runtime's threads may run on, as the process started it.
  std::size_t processors = detail::allowed_processors();
  detail::StandBy standby;
  // A runtime started before a fork has its threads in the parent process alone.
  std::uint64_t forks = forks_so_far();
};

Runtime::Runtime(std::size_t worker_threads) {
  if (worker_threads == 0) worker_threads = detail::allowed_processors();
  impl_ = std::make_unique<Impl>(*this, worker_threads);
  impl_->threads.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    try {
      impl_->threads.emplace_back([impl = impl_.get()] { impl->run_worker(); });
    } catch (const std::system_error&) {
      // The system refused a thread: the workers started so far have nothing to run and end.
      impl_->work.reset();
      impl_->join();
      panic("failed to spawn thread");
    } catch (...) {
      // No memory for the thread's state: the same, with the allocation's own failure.
      impl_->work.reset();
      impl_->join();
      throw;
    }
  }
}

Runtime::~Runtime() {
  if (impl_->forks != forks_so_far()) {
    // Dropped in a forked child: the threads to join are in the parent alone, and the locks
    // they held at the fork stay held here. The child's copy of the runtime is left untouched.
    impl_->owner = nullptr;
    (void)impl_.release();
    return;
  }
  // Every task is marked aborted before the runtime is gone for them and before any abort is
  // delivered: a task that fails because of either (a spawn on the dropped runtime, a channel
  // whose last sender an aborted task let go of) finds itself aborted (abort_requested).
  const std::vector<std::shared_ptr<detail::TaskCore>> aborted = impl_->mark_tasks_aborted();
  impl_->owner = nullptr;
  // Threads standing by leave at their next look at the time, and those waiting apart go back
  // to the event loop.
  impl_->standby.until.store(0);
  detail::call_back_apart(impl_->standby);
  Impl::deliver_aborts(aborted);
  impl_->work.reset();
  if (detail::t_context || detail::t_worker_of || detail::blocking_on_this_thread()) {
    // Never block a thread that runs tasks (perhaps one of this runtime's own): the
    // runtime ends on a thread of its own. Refused that thread, it leaves its workers to end
    // by themselves, and their state to them.
    Impl* const impl = impl_.release();
    try {
      std::thread([impl] {
        impl->join();
        delete impl;
      }).detach();
    } catch (...) {
      // Refused by the system, or no memory for the thread.
      for (std::thread& thread : impl->threads) thread.detach();
    }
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

bool abort_requested() noexcept {
  const detail::TaskContext* context = detail::t_context;
  if (context == nullptr) return false;
  while (context->parent) context = context->parent.get();
  return context->aborted && context->aborted->load();
}

Runtime& shared_runtime() {
  // A build that fails (the system refused a thread) keeps nothing: the next call builds
  // again, so the process gets its runtime once threads can be had.
  static constinit OnceCell<Runtime*> runtime;
  return **runtime.get_or_try_init([] { return std::optional<Runtime*>(new Runtime(0)); });
}

bool may_block_here() noexcept {
  return !detail::t_context && !detail::t_worker_of && !detail::blocking_on_this_thread();
}

namespace detail {

void assert_may_block(const char* operation) {
  if (!may_block_here()) {
    panic(fmt::format("{} would block a thread that runs tasks", operation));
  }
}

void assert_threads_here(const Runtime& runtime, const char* operation) {
  if (runtime.impl().forks != forks_so_far()) {
    panic(fmt::format("{} on a task runtime started before this process was forked: its threads are in the parent "
                      "process",
                      operation));
  }
}

bool ready_turn_left() noexcept {
  // As many as a strand runs in one turn.
  constexpr unsigned kReadyAwaitsPerTurn = 64;
  return t_context == nullptr || ++t_context->ready_awaits % kReadyAwaitsPerTurn != 0;
}

const void* find_task_local(const void* key) noexcept {
  for (const TaskContext* context = t_context; context; context = context->parent.get()) {
    if (context->key == key) return context->value.get();
  }
  return nullptr;
}

SpawnSite begin_spawn(Runtime& runtime) {
  assert_threads_here(runtime, "spawn");
  // The one thread of a single-threaded runtime orders a task's steps by itself.
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  asio::any_io_executor executor = TaskExecutor(
      runtime.impl().io.get_executor(),
      root_context(runtime, runtime.worker_threads() == 1 ? nullptr : std::make_shared<Strand>(), aborted));
  auto core = std::make_shared<TaskCore>(runtime.impl(), executor, std::move(aborted));
  runtime.impl().add_task(core);
  return {std::move(executor), core->signal.slot(), std::move(core)};
}

void post_abort(const std::shared_ptr<TaskCore>& core) {
  asio::post(core->executor, [core] {
    if (!core->ended) core->signal.emit(asio::cancellation_type::terminal);
  });
}

void abort_task(const std::shared_ptr<TaskCore>& core) {
  if (!core->aborted->exchange(true)) post_abort(core);
}

bool abort_requested(const TaskCore& core) noexcept { return core.aborted->load(); }

void end_spawn(TaskCore& core) noexcept {
  core.ended = true;
  core.runtime->remove_task(core);
}

asio::any_io_executor scoped_executor(const asio::any_io_executor& current, const void* key,
                                      std::shared_ptr<const void> value) {
  const auto* task = current.target<TaskExecutor>();
  if (!task) panic("a task-local scope needs a task of a base::async runtime");
  const std::shared_ptr<const TaskContext>& parent = task->context();
  return TaskExecutor(task->inner(),
                      std::make_shared<const TaskContext>(TaskContext{parent->runtime, parent->strand, parent, key,
                                                                      std::move(value), parent->span, 0, nullptr}));
}

SpanOverride::SpanOverride(const asio::any_io_executor& current, const log::Span& span) {
  const auto* task = current.target<TaskExecutor>();
  if (!task) panic("a span around an operation needs a task of a base::async runtime");
  const std::shared_ptr<const TaskContext>& context = task->context();
  std::shared_ptr<const log::SpanData> entered = log::enter_once(span);
  outer_ = std::exchange(context->span, entered);
  if (t_context == context.get()) (void)log::exchange_current_span(std::move(entered));
  context_ = context;
}

SpanOverride::~SpanOverride() {
  const auto* context = static_cast<const TaskContext*>(context_.get());
  // A frame destroyed outside the task's steps (an abandoned task) leaves the thread alone.
  if (t_context == context) (void)log::exchange_current_span(outer_);
  context->span = std::move(outer_);
}

asio::io_context& runtime_context(Runtime::Impl& runtime) noexcept { return runtime.io; }

void Strand::gathered_turn(Runtime::Impl& runtime) {
  turn(asio::require(runtime.io.get_executor(), asio::execution::blocking.never,
                     asio::execution::relationship.continuation));
}

namespace {

// How a part of a WakeBatch goes to the event loop: deferred (it waits in this thread's queue
// until the running step returns) or posted (other threads may take it at once).
enum class HandOn : std::uint8_t { Deferred, Posted };

void hand_on(Runtime::Impl& runtime, std::vector<std::shared_ptr<Strand>> strands, HandOn how);

// One part of a WakeBatch: its strands' turns, one after another. A turn that throws leaves
// the event loop (which logs it); the turns after it are handed on first, so that no woken
// task is lost.
struct GatheredPart {
  Runtime::Impl* runtime;
  std::vector<std::shared_ptr<Strand>> strands;

  void operator()() {
    for (std::size_t i = 0; i < strands.size(); ++i) {
      try {
        strands[i]->gathered_turn(*runtime);
      } catch (...) {
        hand_on(*runtime,
                {std::make_move_iterator(strands.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                 std::make_move_iterator(strands.end())},
                HandOn::Deferred);
        throw;
      }
    }
  }
};

void hand_on(Runtime::Impl& runtime, std::vector<std::shared_ptr<Strand>> strands, HandOn how) {
  if (strands.empty()) return;
  GatheredPart part{&runtime, std::move(strands)};
  if (how == HandOn::Deferred) {
    asio::defer(runtime.io.get_executor(), std::move(part));
  } else {
    asio::post(runtime.io.get_executor(), std::move(part));
  }
}

// `strands` from `first` on, in parts of at most `per_part`.
void hand_on_parts(Runtime::Impl& runtime, std::vector<std::shared_ptr<Strand>>& strands, std::size_t first,
                   std::size_t per_part, HandOn how) {
  for (; first < strands.size(); first += per_part) {
    const auto from = strands.begin() + static_cast<std::ptrdiff_t>(first);
    const auto to = strands.begin() + static_cast<std::ptrdiff_t>(std::min(strands.size(), first + per_part));
    hand_on(runtime, {std::make_move_iterator(from), std::make_move_iterator(to)}, how);
  }
}

// The turns of `strands`, one after another on this thread, until `end` (the first always
// runs); the ones left then are handed on, posted, in parts of `per_part`.
void run_turns_here(Runtime::Impl& runtime, std::vector<std::shared_ptr<Strand>>& strands,
                    std::chrono::steady_clock::time_point end, std::size_t per_part) {
  for (std::size_t i = 0; i < strands.size(); ++i) {
    if (i > 0 && std::chrono::steady_clock::now() >= end) {
      hand_on_parts(runtime, strands, i, per_part, HandOn::Posted);
      return;
    }
    try {
      strands[i]->gathered_turn(runtime);
    } catch (...) {
      log_failed_handler(std::current_exception());
    }
  }
}

// Items that several threads share: each takes the next one not taken. Items may leave work
// that any thread can take over (`take_over`: runs one piece of it, false when none is left to
// take) and that is done only once nothing of it is unfinished (`unfinished_left`).
struct SharedItems {
  std::size_t count = 0;
  std::function<void(std::size_t)> item;
  std::function<bool()> take_over;
  std::function<bool()> unfinished_left;
  // With these, each item is claimed on its own (a flag per item): a thread first claims those
  // of the mask that `preferred` gives it (of the first 64 items), lowest first, then the next
  // ones nobody claimed.
  std::function<std::uint64_t()> preferred;
  std::unique_ptr<std::atomic<bool>[]> claimed;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};

  // Runs the next item nobody took; false when none was left.
  bool run_next() {
    const std::size_t i = claimed ? claim() : next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return false;
    run(i);
    return true;
  }

  // The item this thread claims: a preferred one nobody claimed yet, else the next one; the
  // count when none is left.
  std::size_t claim() {
    for (std::uint64_t mine = preferred(); mine != 0; mine &= mine - 1) {
      const auto k = static_cast<std::size_t>(std::countr_zero(mine));
      if (k < count && !claimed[k].exchange(true, std::memory_order_relaxed)) return k;
    }
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return count;
      if (!claimed[i].exchange(true, std::memory_order_relaxed)) return i;
    }
  }

  // Item i, taken by this thread; one that throws is logged.
  void run(std::size_t i) {
    try {
      item(i);
    } catch (...) {
      log_failed_handler(std::current_exception());
    }
    finished.fetch_add(1, std::memory_order_release);
  }

  // Runs the items nobody took, then takes over what they left, until none of either is left.
  void take_all() {
    while (run_next()) {
    }
    if (take_over) {
      while (take_over()) {
      }
    }
  }

  bool all_done() const {
    return finished.load(std::memory_order_acquire) >= count && !(unfinished_left && unfinished_left());
  }
};

// The threads other than this one to ask for help with a batch of `parts` parts: one for each
// further part, fewer than the runtime's threads and the processors it may run on; none below
// two parts.
// The threads other than this one that may help it: fewer than the runtime's threads and the
// processors it may run on.
std::size_t other_threads(const Runtime::Impl& runtime) {
  return std::min(runtime.threads.size(), runtime.processors) - 1;
}

std::size_t helpers_for(const Runtime::Impl& runtime, std::size_t parts) {
  return parts < 2 ? 0 : std::min(parts - 1, other_threads(runtime));
}

// Spins until an offer after `seen` comes or the board's time is up; false when this thread
// leaves then, uncounted. The count of standing threads and the offers are sequentially
// consistent on both sides: a thread that an offer counted sees it, even when its time is up
// meanwhile.
bool wait_for_offer(StandBy& board, std::uint64_t seen) {
  for (unsigned spins = 1; board.offers.load() == seen; ++spins) {
    base::spin_pause();
    // Now and then the time, and other threads of this processor a turn.
    if (spins % 64 != 0) continue;
    if (!standing_time_up(board)) {
      std::this_thread::yield();
      continue;
    }
    std::size_t standing = board.standing.load();
    while (standing > 0 && !board.standing.compare_exchange_weak(standing, standing - 1)) {
    }
    if (standing > 0) return false;
    break;
  }
  return board.offers.load() != seen;
}

// A thread standing by (stand_by): it asks the next one, if any is left to ask, then takes all
// it can of the offer that comes, and stands by again while the board's time lasts, from the
// event loop: what the offer's turns woke waits in this thread's own queue until this handler
// returns, and the event loop's other work waits for a thread, so both go first.
struct StandingBy {
  Runtime::Impl* runtime;
  std::uint64_t seen;
  std::size_t left;    // threads to ask after this one
  bool again = false;  // back from a share, whose offer count is `seen`

  void operator()() const {
    StandBy& board = runtime->standby;
    // Leaves the board however this ends, unless it stands by again.
    struct Member {
      StandBy& board;
      bool stays = false;
      ~Member() {
        if (!stays) board.members.fetch_sub(1);
      }
    } member{board};
    if (left > 0) asio::post(runtime->io.get_executor(), StandingBy{runtime, seen, left - 1});
    // Back from a share, it takes an offer made meanwhile, which did not count it (its owner
    // asked another thread in its place), else counts itself among the standing again.
    const bool missed = again && board.offers.load() != seen;
    if (again && !missed) {
      if (standing_time_up(board)) return;
      board.standing.fetch_add(1);
      const std::uint64_t now = board.offers.load();
      if (now != seen) {
        // An offer came between the look and the count: this thread takes it, and gives a count
        // back if one is left (one fewer than the threads standing asks a thread too many; one
        // more would leave a share to nobody).
        std::size_t standing = board.standing.load();
        while (standing > 0 && !board.standing.compare_exchange_weak(standing, standing - 1)) {
        }
      } else if (!wait_for_offer(board, now)) {
        return;
      }
    } else if (!again && !wait_for_offer(board, seen)) {
      return;
    }
    const std::uint64_t taken = board.offers.load();
    std::shared_ptr<SharedItems> items;
    {
      const std::lock_guard lock(board.mutex);
      items = board.offered;
    }
    if (items) items->take_all();
    if (standing_time_up(board)) return;
    asio::defer(runtime->io.get_executor(), StandingBy{runtime, taken, 0, true});
    member.stays = true;
  }
};

// The board lets go of `items` once their owner is through with them.
void withdraw_offer(Runtime::Impl& runtime, const std::shared_ptr<SharedItems>& items) {
  StandBy& board = runtime.standby;
  const std::lock_guard lock(board.mutex);
  if (board.offered == items) board.offered.reset();
}

// Offers `items` to the threads standing by, and to those on their way back to stand by, which
// take it uncounted; how many of the `helpers` wanted the counted ones cover. `published`: the
// board holds the items until their owner withdraws them.
std::size_t offer_to_standing(Runtime::Impl& runtime, const std::shared_ptr<SharedItems>& items, std::size_t helpers,
                              bool& published) {
  StandBy& board = runtime.standby;
  published = board.standing.load() > 0 || board.members.load() > 0;
  if (!published) return 0;
  {
    const std::lock_guard lock(board.mutex);
    board.offered = items;
  }
  board.offers.fetch_add(1);
  // Every thread standing by now takes these items.
  return std::min(helpers, board.standing.exchange(0));
}

// Asks `helpers` other threads to run the items until none is left, and runs them here (the
// first always) until `end`. With helpers, then waits while `end` lasts for the items they
// took, taking over what the items left meanwhile; without, hands the items left to the event
// loop.
void share_items(Runtime::Impl& runtime, const std::shared_ptr<SharedItems>& items, std::size_t helpers,
                 std::chrono::steady_clock::time_point end) {
  items->next.store(1, std::memory_order_relaxed);  // the first is this thread's
  if (items->claimed) items->claimed[0].store(true, std::memory_order_relaxed);
  // Threads standing by take the items at once; the others are asked.
  bool published = false;
  const std::size_t standing = helpers > 0 ? offer_to_standing(runtime, items, helpers, published) : 0;
  const std::size_t asked = helpers - standing;
  // One helper at a time: each asks for the next before it starts, while items are left. So
  // the event loop's queue holds one request for help at a time, and no thread that takes one
  // finds another waiting and wakes yet another thread for it.
  if (asked > 0) {
    struct Ask {
      Runtime::Impl* runtime;
      std::shared_ptr<SharedItems> items;
      std::size_t left;  // helpers to ask after this one
      void operator()() const {
        if (left > 0 && items->next.load(std::memory_order_relaxed) < items->count) {
          asio::post(runtime->io.get_executor(), Ask{runtime, items, left - 1});
        }
        items->take_all();
      }
    };
    asio::post(runtime.io.get_executor(), Ask{&runtime, items, asked - 1});
  }
  items->run(0);
  while (std::chrono::steady_clock::now() < end && items->run_next()) {
  }
  if (helpers > 0) {
    // The last items that other threads took are short, as a step is: this thread takes over
    // what they left, else yields to them.
    while (!items->all_done() && std::chrono::steady_clock::now() < end) {
      if (!items->take_over || !items->take_over()) std::this_thread::yield();
    }
    if (!published) return;
    withdraw_offer(runtime, items);
    // Asked threads take what is left; threads standing by may have taken another offer.
    if (asked > 0) return;
  }
  // Items left once the budget is spent go to the event loop.
  if (items->next.load(std::memory_order_relaxed) < items->count) {
    asio::post(runtime.io.get_executor(), [items] { items->take_all(); });
  }
}

// The sends that the turns run inside it gather (Sender::gather), handed to their channels
// when it ends. One opened inside another hands on what the outer one gathered first.
class SendGathering {
 public:
  explicit SendGathering(bool on) : on_(on), nested_(t_gathered_sends != nullptr) {
    if (!on_) return;
    if (nested_) {
      t_gathered_sends->flush();
    } else {
      t_gathered_sends = &sends();
    }
  }
  SendGathering(const SendGathering&) = delete;
  SendGathering& operator=(const SendGathering&) = delete;
  ~SendGathering() {
    if (!on_) return;
    try {
      t_gathered_sends->flush();
    } catch (...) {
      log_failed_handler(std::current_exception());
    }
    if (!nested_) t_gathered_sends = nullptr;
  }

 private:
  static GatheredSends& sends() {
    thread_local GatheredSends gathered;
    return gathered;
  }

  bool on_;
  bool nested_;
};

// The parts of run_parts_shared that this thread ran in the last call it took part in (the first
// 64), and in the one before: a thread that joins the next call claims the same parts again
// first. A caller's parts are mostly the same from one call to the next (a step's replies go to
// the same tasks in the same order), so their tasks then go on on the thread whose caches hold
// their state, rather than each step on another one.
struct PartMemory {
  std::uint64_t share = 0;  // the call that `ran` is of
  std::uint64_t ran = 0;
  std::uint64_t before = 0;  // of the call this thread took part in before `share`
};
thread_local PartMemory t_parts;
// Numbers the calls of run_parts_shared, from 1.
std::atomic<std::uint64_t> g_shares{0};

// The turns that the parts of run_parts_shared woke, per part: the thread of the part runs them
// in order, from the first, and a thread that has nothing else left takes over the next one that
// nobody took yet. Each part's list is written once, by its thread, before it is published.
struct PartTurns {
  struct Part {
    std::vector<std::shared_ptr<Strand>> strands;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> published{false};
  };

  PartTurns(Runtime::Impl& owner, std::size_t count, std::size_t tasks_per_part,
            std::chrono::steady_clock::time_point until)
      : runtime(&owner), parts(count), per_part(tasks_per_part), end(until), gather_sends(count >= 2) {}

  // Publishes the turns that part k woke (this thread's) and runs the first of them, then the
  // others that nobody took, until none is left; their gathered sends go on before they count
  // as finished.
  void run_part(std::size_t k, std::vector<std::shared_ptr<Strand>> woken) {
    std::size_t ran = 0;
    {
      SendGathering gathering(gather_sends);
      publish(k, std::move(woken));
      while (take(k, ran)) {
      }
    }
    finish(ran);
  }

  // Publishes the turns that part k woke (this thread's) and runs the first of them.
  void publish(std::size_t k, std::vector<std::shared_ptr<Strand>> woken) {
    Part& part = parts[k];
    part.strands = std::move(woken);
    if (part.strands.empty()) return;
    part.next.store(1, std::memory_order_relaxed);
    unfinished.fetch_add(part.strands.size() - 1, std::memory_order_relaxed);
    part.published.store(true, std::memory_order_release);
    run(part.strands[0]);
  }

  // Takes the next turn of part k that nobody took and runs it while `end` lasts (counted in
  // `ran`, for the caller to count finished once the sends it gathered went on); after `end`,
  // hands it on with every other one of the part that nobody took. False when none was left.
  bool take(std::size_t k, std::size_t& ran) {
    Part& part = parts[k];
    if (!part.published.load(std::memory_order_acquire)) return false;
    const std::size_t count = part.strands.size();
    if (part.next.load(std::memory_order_relaxed) >= count) return false;
    if (std::chrono::steady_clock::now() >= end) {
      const std::size_t first = part.next.exchange(count, std::memory_order_relaxed);
      if (first >= count) return false;
      hand_on_parts(*runtime, part.strands, first, per_part, HandOn::Posted);
      unfinished.fetch_sub(count - first, std::memory_order_release);
      return true;
    }
    const std::size_t i = part.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= count) return false;
    run(part.strands[i]);
    ++ran;
    return true;
  }

  // Takes over the turns of one part that nobody took yet, their sends gathered together; false
  // when none was left to take.
  bool take_any() {
    std::size_t ran = 0;
    bool taken = false;
    {
      SendGathering gathering(gather_sends);
      for (std::size_t k = 0; k < parts.size() && !taken; ++k) {
        while (take(k, ran)) taken = true;
      }
    }
    finish(ran);
    return taken;
  }

  void finish(std::size_t ran) {
    if (ran > 0) unfinished.fetch_sub(ran, std::memory_order_release);
  }

  bool unfinished_left() const { return unfinished.load(std::memory_order_acquire) != 0; }

  void run(const std::shared_ptr<Strand>& strand) {
    try {
      strand->gathered_turn(*runtime);
    } catch (...) {
      log_failed_handler(std::current_exception());
    }
  }

  Runtime::Impl* runtime;
  std::vector<Part> parts;
  std::size_t per_part;
  std::chrono::steady_clock::time_point end;
  // Whether the turns gather their sends: where parts are shared out, the threads' sends would
  // meet at their channels' locks; a lone part's thread contends with nobody.
  bool gather_sends;
  // Published turns that were neither handed on nor ran with their gathered sends gone on yet,
  // but the first of each part, which its own thread runs before its part counts as finished.
  std::atomic<std::size_t> unfinished{0};
};

}  // namespace

void submit_blocking(Runtime& runtime, std::unique_ptr<BlockingJob> job) {
  assert_threads_here(runtime, "spawn_blocking");
  runtime.impl().blocking.submit(std::move(job));
}

}  // namespace detail

WakeBatch::WakeBatch(std::size_t tasks_per_part) : tasks_per_part_(std::max<std::size_t>(1, tasks_per_part)) {
  // Only a worker of the task's runtime gathers: a thread inside block_on would run the
  // gathered turns, and queue their parts, off the runtime's threads.
  if (!detail::t_context || detail::t_worker_of != detail::t_context->runtime) return;
  gathered_.runtime = detail::t_context->runtime;
  outer_ = std::exchange(detail::t_gathered, &gathered_);
}

WakeBatch::~WakeBatch() {
  if (!gathered_.runtime) return;
  detail::t_gathered = outer_;
  detail::hand_on_parts(*gathered_.runtime, gathered_.strands, 0, tasks_per_part_, detail::HandOn::Deferred);
}

void WakeBatch::run_here(std::chrono::nanoseconds budget) {
  if (!gathered_.runtime) return;
  std::vector<std::shared_ptr<detail::Strand>> here;
  here.swap(gathered_.strands);
  detail::run_turns_here(*gathered_.runtime, here, std::chrono::steady_clock::now() + budget, tasks_per_part_);
}

void WakeBatch::run_shared(std::chrono::nanoseconds budget) {
  if (!gathered_.runtime) return;
  Runtime::Impl& runtime = *gathered_.runtime;
  const std::size_t helpers = detail::helpers_for(runtime, gathered_.strands.size() / tasks_per_part_);
  if (helpers == 0) return run_here(budget);
  auto items = std::make_shared<detail::SharedItems>();
  items->count = gathered_.strands.size();
  items->item = [strands = std::exchange(gathered_.strands, {}), &runtime](std::size_t i) {
    strands[i]->gathered_turn(runtime);
  };
  detail::share_items(runtime, items, helpers, std::chrono::steady_clock::now() + budget);
}

void run_parts_shared(std::size_t items, std::size_t items_per_part,
                      std::function<void(std::size_t, std::size_t)> part, std::chrono::nanoseconds budget) {
  items_per_part = std::max<std::size_t>(1, items_per_part);
  const std::size_t count = (items + items_per_part - 1) / items_per_part;
  if (!detail::t_context || detail::t_worker_of != detail::t_context->runtime) {
    for (std::size_t k = 0; k < count; ++k) part(k * items_per_part, std::min(items, (k + 1) * items_per_part));
    return;
  }
  if (count == 0) return;
  Runtime::Impl& runtime = *detail::t_context->runtime;
  const auto end = std::chrono::steady_clock::now() + budget;
  auto turns = std::make_shared<detail::PartTurns>(runtime, count, items_per_part, end);
  auto parts = std::make_shared<detail::SharedItems>();
  parts->count = count;
  const std::uint64_t share = detail::g_shares.fetch_add(1, std::memory_order_relaxed) + 1;
  parts->claimed = std::make_unique<std::atomic<bool>[]>(count);
  parts->preferred = [share] {
    const detail::PartMemory& memory = detail::t_parts;
    return memory.share == share ? memory.before : memory.ran;
  };
  // Part k inside a batch of this thread's own; the turns it woke then run here, unless a
  // thread with nothing else left takes some of them over.
  parts->item = [turns, part = std::move(part), items, items_per_part, share](std::size_t k) {
    detail::PartMemory& memory = detail::t_parts;
    if (memory.share != share) memory = {share, 0, memory.ran};
    if (k < 64) memory.ran |= std::uint64_t{1} << k;
    detail::GatheredTurns gathered{turns->runtime, {}};
    // A part's items wake about one task each: the list grows once.
    gathered.strands.reserve(items_per_part);
    detail::GatheredTurns* const outer = std::exchange(detail::t_gathered, &gathered);
    try {
      part(k * items_per_part, std::min(items, (k + 1) * items_per_part));
    } catch (...) {
      detail::log_failed_handler(std::current_exception());
    }
    detail::t_gathered = outer;
    turns->run_part(k, std::move(gathered.strands));
  };
  parts->take_over = [turns] { return turns->take_any(); };
  parts->unfinished_left = [turns] { return turns->unfinished_left(); };
  detail::share_items(runtime, parts, detail::helpers_for(runtime, items / items_per_part), end);
}

void stand_by(std::size_t helpers, std::chrono::nanoseconds within) {
  if (!detail::t_context || detail::t_worker_of != detail::t_context->runtime) return;
  Runtime::Impl& runtime = *detail::t_context->runtime;
  detail::StandBy& board = runtime.standby;
  const auto until = (std::chrono::steady_clock::now() + within).time_since_epoch().count();
  for (auto was = board.until.load(); was < until && !board.until.compare_exchange_weak(was, until);) {
  }
  helpers = std::min(helpers, detail::other_threads(runtime));
  std::size_t members = board.members.load();
  do {
    if (members >= helpers) return;
  } while (!board.members.compare_exchange_weak(members, helpers));
  const std::size_t more = helpers - members;
  board.standing.fetch_add(more);
  detail::call_back_apart(board);
  asio::post(runtime.io.get_executor(), detail::StandingBy{&runtime, board.offers.load(), more - 1});
}

asio::any_io_executor fork_executor(const asio::any_io_executor& current) {
  const auto* task = current.target<detail::TaskExecutor>();
  if (!task) return current;
  const std::shared_ptr<const detail::TaskContext>& parent = task->context();
  return detail::TaskExecutor(
      task->inner(), std::make_shared<const detail::TaskContext>(detail::TaskContext{
                         parent->runtime, parent->strand, parent, nullptr, nullptr, parent->span, 0, nullptr}));
}

}  // namespace base::async
