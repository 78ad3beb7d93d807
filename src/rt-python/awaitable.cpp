#include "rt-python/awaitable.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/panic.h"
#include "rt-python/blocking.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/loop_inbox.h"
#include "rt-python/made_once.h"
#include "rt-python/py_support.h"
#include "rt-python/well_known.h"

namespace rt_python {

// The Python side of one asynchronous call. Its last holder may be a worker thread, so the
// references are dropped under the interpreter lock (and left alone while it shuts down):
// by the delivery itself, which holds the lock already, or else when it is freed.
struct AwaitableDelivery {
  nb::object frame;
  nb::object loop;
  nb::object context;
  nb::object future;
  // The loop's inbox; none for a loop woken by call_soon_threadsafe.
  std::shared_ptr<LoopInbox> inbox;
  // Whether the call's task came as far as settling its outcome (on the task's strand).
  bool settling = false;

  AwaitableDelivery() = default;
  AwaitableDelivery(const AwaitableDelivery&) = delete;
  AwaitableDelivery& operator=(const AwaitableDelivery&) = delete;
  ~AwaitableDelivery() {
    if (!future.is_valid() && !loop.is_valid()) return;
    const WorkerLock lock;
    if (lock.held()) {
      drop();
    } else {
      for (nb::object* ref : refs()) (void)ref->release();
    }
  }

  // Under the interpreter lock.
  void drop() {
    for (nb::object* ref : refs()) *ref = nb::object();
  }

 private:
  std::array<nb::object*, 4> refs() { return {&frame, &loop, &context, &future}; }
};

namespace {

constexpr const char* kFaultPrefix = "native future failed: ";
constexpr const char* kReused = "cannot reuse already awaited coroutine";
constexpr const char* kNotAwaited = "cannot use a non-awaited coroutine as a context manager";

// The tuple classes and coroutines of the creating calls, run once as Python source.
constexpr const char* kContextfulSource = R"(gather: "gather"
builtins: "builtins"


class tuple(builtins.tuple):
    async def __aenter__(self):
        return await gather(*(v.__aenter__() for v in self))

    async def __aexit__(self, type, value, traceback):
        await gather(*(v.__aexit__(type, value, traceback) for v in self))


atuple = tuple


class tuple(builtins.tuple):
    def __enter__(self):
        return self

    def __exit__(self, type, value, traceback):
        for v in self:
            v.__exit__(type, value, traceback)


async def await_(v, wrapped, set):
    result = await v
    set(wrapped, result)
    return result


async def aenter(v, wrapped, set):
    result = await v
    set(wrapped, result)
    return await result.__aenter__()
)";

// The event loop and context variables of one asynchronous call, visible to the native tasks
// it runs so that a nested asynchronous call delivers to the same loop.
struct LoopContext {
  PyObject* loop = nullptr;
  PyObject* context = nullptr;
};
constinit base::async::TaskLocal<LoopContext> loop_context;

// The native task of one call, which a launched call gets only once it has started, on a
// launch thread, while the loop may cancel the call's future meanwhile.
class CancelTarget {
 public:
  void attach(base::async::JoinHandle<void> task) {
    std::lock_guard lock(mutex_);
    if (cancelled_) task.abort();
    task_.emplace(std::move(task));
  }

  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (task_) task_->abort();
  }

 private:
  std::mutex mutex_;
  std::optional<base::async::JoinHandle<void>> task_;
  bool cancelled_ = false;
};

// The cancel signal of one call: the asyncio future's done-callback, which aborts the native
// task when the future was cancelled.
struct CancelSignal {
  std::shared_ptr<CancelTarget> target = std::make_shared<CancelTarget>();

  void operator()(nb::handle future) const {
    try {
      if (nb::cast<bool>(future.attr("cancelled")())) target->cancel();
    } catch (nb::python_error& error) {
      error.discard_as_unraisable("velmora.runtime: cancelling a native future");
    }
  }
};

// A launched call's start as a job of the shared runtime's blocking pool, whose threads may
// block; the thread that went idle last takes it.
class LaunchJob final : public base::async::detail::BlockingJob {
 public:
  explicit LaunchJob(std::function<void()> start) : start_(std::move(start)) {}
  void run() noexcept override { start_(); }

 private:
  std::function<void()> start_;
};

nb::handle fault_class() {
  static PyObject* made = make_exception_class("velmora.runtime.NativeFutureFault",
                                               "A native operation behind an awaitable failed.", PyExc_Exception);
  return made;
}

// Sets the result or the exception on the loop's own thread, unless the future was cancelled.
nb::handle completer() {
  static nb::object* made = new nb::object(nb::cpp_function(
      [](nb::handle future, nb::handle method, nb::handle value) {
        if (!nb::cast<bool>(future.attr("cancelled")())) method(value);
      },
      nb::arg("future"), nb::arg("method"), nb::arg("value").none()));
  return *made;
}

// The method of the future to call ("set_result" or "set_exception") and its argument; the
// outcome is consumed. Under the interpreter lock.
std::pair<const char*, nb::object> settled_value(std::optional<PyOutcome>& outcome, const std::string& fault) {
  if (!outcome) return {"set_exception", fault_class()(message_text(kFaultPrefix + fault))};
  std::pair<const char*, nb::object> settled{"set_exception", nb::object()};
  try {
    settled = {"set_result", (*outcome)()};
  } catch (nb::python_error& error) {
    settled.second = exception_of(error);
  } catch (const base::Panic& panic) {
    settled.second = fatal_error_class()(message_text(panic.message()));
  } catch (const std::exception& error) {
    settled.second = fault_class()(message_text(kFaultPrefix + std::string(error.what())));
  }
  outcome.reset();
  return settled;
}

constexpr const char* kDeliveryFault = "velmora.runtime: delivering the result of a native future";

// On the loop's thread: completes the future unless it was cancelled (warnings on the way name
// the call's caller), then drops the call's references.
void complete_on_loop(AwaitableDelivery& delivery, std::optional<PyOutcome>& outcome, const std::string& fault) {
  const CallerFrameScope caller(delivery.frame.ptr());
  try {
    if (nb::cast<bool>(delivery.future.attr("cancelled")())) {
      outcome.reset();
    } else {
      auto [method, value] = settled_value(outcome, fault);
      delivery.future.attr(method)(value);
    }
  } catch (nb::python_error& error) {
    error.discard_as_unraisable(kDeliveryFault);
  }
  delivery.drop();
}

// On a worker thread under the interpreter lock, for a loop without an inbox: the future is
// completed by a call the loop runs on its own thread.
void send_to_loop(const AwaitableDelivery& delivery, std::optional<PyOutcome>& outcome, const std::string& fault) {
  const CallerFrameScope caller(delivery.frame.ptr());
  try {
    if (nb::cast<bool>(delivery.future.attr("cancelled")())) {
      outcome.reset();
      return;
    }
    auto [method, value] = settled_value(outcome, fault);
    delivery.loop.attr("call_soon_threadsafe")(completer(), delivery.future, delivery.future.attr(method), value,
                                               nb::arg("context") = nb::none());
  } catch (nb::python_error& error) {
    error.discard_as_unraisable(kDeliveryFault);
  }
}

// An outcome queued in the loop's inbox, completed when the loop drains it.
class InboxCompletion final : public LoopInbox::Completion {
 public:
  InboxCompletion(std::shared_ptr<AwaitableDelivery> delivery, std::optional<PyOutcome> outcome, std::string fault)
      : delivery_(std::move(delivery)), outcome_(std::move(outcome)), fault_(std::move(fault)) {}

  void run() override { complete_on_loop(*delivery_, outcome_, fault_); }

  // The call's references, once the worker that queued the completion has let its share of
  // them go (until then they are not the completion's alone). What the outcome's function holds
  // is not shown: a way back to the loop through it (a caller's context object that refers to
  // the loop) lasts until the loop is closed.
  int traverse(visitproc visit, void* arg) const override {
    if (delivery_.use_count() != 1) return 0;
    Py_VISIT(delivery_->frame.ptr());
    Py_VISIT(delivery_->loop.ptr());
    Py_VISIT(delivery_->context.ptr());
    Py_VISIT(delivery_->future.ptr());
    return 0;
  }

  std::optional<PyOutcome> take_outcome() { return std::move(outcome_); }

 private:
  std::shared_ptr<AwaitableDelivery> delivery_;
  std::optional<PyOutcome> outcome_;
  std::string fault_;
};

// Runs on a worker thread once the operation has ended; `fault` when it ended by an exception.
// Through the loop's inbox the worker needs no interpreter lock; otherwise it takes the lock,
// sends the outcome and drops the call's references while it holds it.
void deliver(const std::shared_ptr<AwaitableDelivery>& delivery, std::optional<PyOutcome>& outcome,
             const std::string& fault) {
  std::unique_ptr<LoopInbox::Completion> completion;
  if (const std::shared_ptr<LoopInbox> inbox = delivery->inbox) {
    // Without memory for the inbox's entry the outcome goes the way of a loop without an
    // inbox as well (the fault's text is copied before the outcome moves, so that a failure
    // leaves the outcome where it was).
    InboxCompletion* queued = nullptr;
    try {
      std::string kept_fault = fault;
      queued = new InboxCompletion(delivery, std::move(outcome), std::move(kept_fault));
    } catch (const std::bad_alloc&) {
    }
    if (queued) {
      completion.reset(queued);
      try {
        if (inbox->post(completion)) return;
      } catch (const std::bad_alloc&) {
      }
      // The loop is closed (or its queue had no room): the outcome goes the way of a loop
      // without an inbox, whose call reports a closed loop.
      outcome = queued->take_outcome();
    }
  }
  const WorkerLock lock;
  if (!lock.held()) {
    // The interpreter is going away: what the outcome holds is left to it.
    (void)new std::optional<PyOutcome>(std::move(outcome));
    (void)completion.release();
    return;
  }
  send_to_loop(*delivery, outcome, fault);
  delivery->drop();
  completion.reset();
}

// Runs the operation and delivers its outcome, inside the scope of the caller's loop.
base::async::Task<void> settle(base::async::Task<PyOutcome> operation, std::shared_ptr<AwaitableDelivery> delivery) {
  delivery->settling = true;
  std::optional<PyOutcome> outcome;
  std::string fault;
  try {
    outcome.emplace(co_await std::move(operation));
  } catch (const std::exception& error) {
    fault = error.what();
  }
  deliver(delivery, outcome, fault);
}

base::async::Task<void> drive(base::async::Task<PyOutcome> operation, std::shared_ptr<AwaitableDelivery> delivery) {
  const LoopContext scope{delivery->loop.ptr(), delivery->context.ptr()};
  base::async::Task<void> settled = settle(std::move(operation), delivery);
  base::async::Task<void> in_loop = base::async::with_local(loop_context, scope, std::move(settled));
  try {
    co_await std::move(in_loop);
  } catch (const std::exception& error) {
    // Abandoned with its call (aborted): the asyncio future was cancelled and receives
    // nothing. Failed before the call could start (no memory for the loop's scope, say): the
    // future gets the failure rather than waiting for ever.
    if (!delivery->settling && !base::async::abort_requested()) {
      std::optional<PyOutcome> none;
      deliver(delivery, none, error.what());
    }
  }
}

// On a launch thread: starts the call, and delivers its outcome when it finished right here;
// otherwise the rest runs as a task of the shared runtime, which the call's cancel aborts.
void launch(const LaunchedStart& start, std::shared_ptr<AwaitableDelivery> delivery,
            const std::shared_ptr<CancelTarget>& target) {
  std::optional<PyOutcome> outcome;
  std::string fault;
  try {
    base::async::Started<PyOutcome> started = start();
    if (!started.finished()) {
      target->attach(
          base::async::spawn(base::async::shared_runtime(), drive(std::move(started).task(), std::move(delivery))));
      return;
    }
    outcome.emplace(std::move(started).value());
  } catch (const std::exception& error) {
    fault = error.what();
  }
  deliver(delivery, outcome, fault);
}

struct ContextfulTypes {
  nb::object tuple;
  nb::object atuple;
  nb::object await_;
  nb::object aenter;
};

std::unique_ptr<ContextfulTypes> make_contextful_types() {
  nb::dict globals;
  nb::module_ builtins = nb::module_::import_("builtins");
  globals["__builtins__"] = builtins;
  globals["builtins"] = builtins;
  globals["gather"] = nb::module_::import_("asyncio").attr("gather");
  PyObject* ran = PyRun_String(kContextfulSource, Py_file_input, globals.ptr(), globals.ptr());
  if (ran == nullptr) throw nb::python_error();
  Py_DECREF(ran);
  return std::make_unique<ContextfulTypes>(
      ContextfulTypes{globals["tuple"], globals["atuple"], globals["await_"], globals["aenter"]});
}

// Made once (running the source may let other threads in: see MadeOnce) and never released.
MadeOnce g_contextful_made;
const ContextfulTypes* g_contextful_types = nullptr;

const ContextfulTypes& contextful_types() {
  g_contextful_made.ensure([] { g_contextful_types = make_contextful_types().release(); });
  return *g_contextful_types;
}

struct ContextfulFuture {
  enum class State : uint8_t { Pending, Awaiting, Awaited };

  State state = State::Pending;
  std::optional<base::async::Task<PyOutcome>> pending;
  nb::object result;
};

// The function that the coroutines call to record the result: "set(fut, awaited)", attached
// to no module.
nb::handle set_function() {
  static nb::object* made = new nb::object(
      builtin_function("set", "(fut, awaited)",
                       nb::cpp_function(
                           [](ContextfulFuture& fut, nb::object awaited) {
                             if (fut.state != ContextfulFuture::State::Awaiting) {
                               base::panic("assertion failed: matches!(fut.state, State::Awaiting)");
                             }
                             fut.state = ContextfulFuture::State::Awaited;
                             fut.result = std::move(awaited);
                           },
                           nb::arg("fut"), nb::arg("awaited").none()),
                       nb::handle()));
  return *made;
}

// Leaves `Awaiting` in place of `Pending` and hands out the pending operation; raises for a
// future that was awaited or entered before.
base::async::Task<PyOutcome> take_pending(ContextfulFuture& self) {
  if (self.state != ContextfulFuture::State::Pending) raise(PyExc_RuntimeError, kReused);
  self.state = ContextfulFuture::State::Awaiting;
  base::async::Task<PyOutcome> operation = std::move(*self.pending);
  self.pending.reset();
  return operation;
}

nb::object await_future(nb::handle self_object) {
  auto& self = nb::cast<ContextfulFuture&>(self_object);
  base::async::Task<PyOutcome> operation = take_pending(self);
  const ContextfulTypes& types = contextful_types();
  nb::object future = future_into_awaitable(std::move(operation));
  return types.await_(future, self_object, set_function()).attr("__await__")();
}

nb::object enter_future(nb::handle self_object) {
  auto& self = nb::cast<ContextfulFuture&>(self_object);
  if (self.state == ContextfulFuture::State::Awaited) return self.result.attr("__aenter__")();
  base::async::Task<PyOutcome> operation = take_pending(self);
  const ContextfulTypes& types = contextful_types();
  nb::object future = future_into_awaitable(std::move(operation));
  return types.aenter(future, self_object, set_function());
}

nb::object exit_future(ContextfulFuture& self, nb::handle exc_type, nb::handle exc_value, nb::handle traceback) {
  if (self.state == ContextfulFuture::State::Pending) raise(PyExc_RuntimeError, kNotAwaited);
  if (self.state == ContextfulFuture::State::Awaiting) raise(PyExc_RuntimeError, kReused);
  return self.result.attr("__aexit__")(exc_type, exc_value, traceback);
}

int traverse_future(PyObject* self, visitproc visit, void* arg) {
  auto* future = nb::inst_ptr<ContextfulFuture>(self);
  if (future->state == ContextfulFuture::State::Awaited) Py_VISIT(future->result.ptr());
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int clear_future(PyObject* self) {
  auto* future = nb::inst_ptr<ContextfulFuture>(self);
  future->pending.reset();
  future->result = nb::object();
  future->state = ContextfulFuture::State::Awaiting;
  return 0;
}

PyType_Slot g_future_slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(&traverse_future)},
                                {Py_tp_clear, reinterpret_cast<void*>(&clear_future)},
                                {0, nullptr}};

nb::object pair_into(nb::handle submitter, nb::handle receiver, bool asynchronous) {
  const ContextfulTypes* types = nullptr;
  try {
    types = &contextful_types();
  } catch (nb::python_error&) {
    base::panic("Failed to initialize contextful types");
  }
  return (asynchronous ? types->atuple : types->tuple)(nb::make_tuple(submitter, receiver));
}

}  // namespace

TaskHeldObject::~TaskHeldObject() {
  if (!object_.is_valid()) return;
  // A thread that holds the interpreter lock needs no gate.
  if (holds_interpreter_lock()) {
    object_ = nb::object();
    return;
  }
  const WorkerLock lock;
  if (lock.held()) {
    object_ = nb::object();
  } else {
    (void)object_.release();
  }
}

PyOutcome raising(nb::python_error error) {
  return [error = std::move(error)]() -> nb::object { throw error; };
}

base::async::Task<PyOutcome> closed_outcome(base::async::Task<bool> closing, bool warn_when_late, const char* late) {
  const bool in_time = co_await std::move(closing);
  co_return [in_time, warn_when_late, late]() -> nb::object {
    if (!warn_when_late) return nb::bool_(in_time);
    if (!in_time) warn_with_caller_frame(runtime_warning_class(), late);
    return nb::none();
  };
}

namespace {

// The call's delivery to the calling thread's running loop (or to the loop of the task it runs
// in) and its future, whose cancel signal reaches `cancel`.
std::shared_ptr<AwaitableDelivery> delivery_to_loop(std::shared_ptr<CancelTarget>& cancel) {
  auto delivery = std::make_shared<AwaitableDelivery>();
  delivery->frame = nb::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  if (const LoopContext* outer = loop_context.get()) {
    delivery->loop = nb::borrow(outer->loop);
    delivery->context = nb::borrow(outer->context);
  } else {
    delivery->loop = well_known::asyncio::get_running_loop()();
    delivery->context = well_known::contextvars::copy_context()();
  }
  delivery->inbox = LoopInbox::of(delivery->loop);
  delivery->future = delivery->loop.attr("create_future")();
  auto* signal = new CancelSignal();
  cancel = signal->target;
  delivery->future.attr("add_done_callback")(nb::cast(signal, nb::rv_policy::take_ownership));
  return delivery;
}

}  // namespace

// The context variables and the cancel signal serve the operation's task only. The future is
// made before the operation starts, so that a call outside a running loop raises first.
nb::object future_into_awaitable(base::async::Task<PyOutcome> operation) {
  std::shared_ptr<CancelTarget> cancel;
  std::shared_ptr<AwaitableDelivery> delivery = delivery_to_loop(cancel);
  nb::object future = delivery->future;
  cancel->attach(base::async::spawn(base::async::shared_runtime(), drive(std::move(operation), std::move(delivery))));
  return future;
}

nb::object future_launched(LaunchedStart start) {
  std::shared_ptr<CancelTarget> cancel;
  std::shared_ptr<AwaitableDelivery> delivery = delivery_to_loop(cancel);
  nb::object future = delivery->future;
  base::async::detail::submit_blocking(
      base::async::shared_runtime(),
      std::make_unique<LaunchJob>([start = std::move(start), delivery = std::move(delivery),
                                   cancel = std::move(cancel)] { launch(start, delivery, cancel); }));
  return future;
}

nb::object ready_awaitable(nb::object value) {
  nb::object loop = well_known::asyncio::get_running_loop()();
  nb::object future = loop.attr("create_future")();
  future.attr("set_result")(value);
  return future;
}

nb::object contextful_future(base::async::Task<PyOutcome> pending) {
  auto* made = new ContextfulFuture();
  made->pending.emplace(std::move(pending));
  return nb::cast(made, nb::rv_policy::take_ownership);
}

nb::object pair_into_tuple(nb::handle submitter, nb::handle receiver) { return pair_into(submitter, receiver, false); }

nb::object pair_into_atuple(nb::handle submitter, nb::handle receiver) { return pair_into(submitter, receiver, true); }

void init_awaitables(nb::module_ module) {
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { close_interpreter_gate(); }));
  init_loop_inbox(module);
  nb::class_<CancelSignal> signal(module, "_CancelSignal", nb::is_final());
  signal.def("__call__", &CancelSignal::operator(), nb::arg("future"));
  nb::setattr(signal, "__module__", nb::str("builtins"));
  (void)new nb::object(signal);
  nb::delattr(module, "_CancelSignal");
  nb::class_<ContextfulFuture> cls(module, "_ContextfulFuture", nb::type_slots(g_future_slots), nb::is_final());
  refuse_construction(cls, "_ContextfulFuture");
  cls.def("__aenter__", &enter_future);
  cls.def("__aexit__", &exit_future, nb::arg("exc_type").none(), nb::arg("exc_value").none(),
          nb::arg("traceback").none());
  cls.def("__await__", &await_future);
  set_class_traits(cls);
  set_method_signature(cls, "__aenter__", "($self)");
  set_method_signature(cls, "__aexit__", "($self, exc_type, exc_value, traceback)");
  nb::setattr(cls, "__module__", nb::str("velmora.runtime"));
  // The class is reached through the objects of the creating calls only, and lives as long as
  // the process.
  (void)new nb::object(cls);
  nb::delattr(module, "_ContextfulFuture");
}

}  // namespace rt_python
