#include "rt-python/receiver.h"

#include <nanobind/stl/optional.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/fork_executor.h"
#include "base/async/mutex.h"
#include "base/async/notify.h"
#include "base/async/task.h"
#include "base/async/timeout.h"
#include "rt-python/awaitable.h"
#include "rt-python/blocking.h"
#include "rt-python/model_members.h"
#include "rt-python/py_support.h"
#include "rt-python/runtime.h"

namespace rt_python {

struct ReceiverState {
  std::optional<rt_core::QueueReceiver> receiver;
  std::optional<rt_core::Runtime> owned_runtime;
  // The closed mark with the first close's result.
  std::optional<bool> closed_in_time;
};

using ReceiveOutcome = base::Result<std::optional<rt_core::Completion>, rt_core::FailedRequest>;

struct ReceiverSlot {
  explicit ReceiverSlot(ReceiverState state) : closer(state.receiver), lock(std::move(state)) {}

  // The receiver for a close that finds the lock held (a receive waiting for the next request
  // holds it until one comes): it tells the session to stop without the lock. Dropped with the
  // state's receiver by the first close.
  std::optional<rt_core::QueueReceiver> copy_closer() {
    const std::lock_guard guard(closer_mutex);
    return closer;
  }
  void drop_closer() {
    const std::lock_guard guard(closer_mutex);
    closer.reset();
  }

  std::mutex closer_mutex;
  std::optional<rt_core::QueueReceiver> closer;
  base::async::Mutex<ReceiverState> lock;

  // A request that an asynchronous receive had taken when its awaitable was cancelled comes
  // back here, and the receives that follow take such requests first, in order; a receive
  // waiting for the next request is woken for it.
  void give_back(ReceiveOutcome outcome) {
    {
      const std::lock_guard guard(returned_mutex);
      returned.push_back(std::move(outcome));
    }
    given_back.notify_one();
  }
  std::optional<ReceiveOutcome> take_returned() {
    const std::lock_guard guard(returned_mutex);
    if (returned.empty()) return std::nullopt;
    ReceiveOutcome outcome = std::move(returned.front());
    returned.pop_front();
    return outcome;
  }

  std::mutex returned_mutex;
  std::deque<ReceiveOutcome> returned;
  base::async::Notify given_back;
};

ReceiverRecord::ReceiverRecord(rt_core::QueueReceiver receiver, std::shared_ptr<Contexts> table,
                               std::optional<rt_core::Runtime> owned_runtime)
    : model(std::make_shared<const rt_common::ModelIoMetadata>(receiver.io())),
      output_descs(describe_all(model->output_descs())),
      contexts(std::move(table)),
      slot(std::make_shared<ReceiverSlot>(ReceiverState{std::move(receiver), std::move(owned_runtime), std::nullopt})) {
}

namespace {

constexpr const char* kReceiverClosed = "Receiver has been closed";
constexpr const char* kTimedOut = "Receiver has been timed out";
constexpr const char* kReceiverCloseLate = "Receiver couldn't be closed in time, skipping...";

ReceiveOutcome end_of_stream() { return ReceiveOutcome(std::optional<rt_core::Completion>()); }

// The queue's next outcome, or nothing when a request was given back first (the receive from
// the queue is then abandoned, which leaves what it collected to the next one).
base::async::Task<std::optional<ReceiveOutcome>> next_or_given_back(rt_core::QueueReceiver& receiver,
                                                                    const ReceiverSlot& slot) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::optional<ReceiveOutcome> out;
  base::async::Task<void> storing = base::async::detail::store_value(receiver.recv(), out);
  auto [order, failure, woken] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(base::async::fork_executor(executor), std::move(storing), asio::deferred),
          // On this task's executor, not Asio's system executor (Notify::wait_for).
          asio::bind_executor(executor, slot.given_back.wait(asio::deferred)))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)woken;
  if (order[0] == 0 && failure) std::rethrow_exception(failure);
  co_return out;
}

// The next completed request, end of stream, or nothing when `bound` passed first. A request
// that is already complete is returned even for a bound of zero; an abandoned receive leaves
// what it collected to the next one.
base::async::Task<std::optional<ReceiveOutcome>> receive(std::shared_ptr<ReceiverSlot> slot,
                                                         std::optional<std::chrono::nanoseconds> bound) {
  auto locking = slot->lock.lock();
  base::async::MutexGuard<ReceiverState> state = co_await std::move(locking);
  if (state->closed_in_time || !state->receiver) co_return end_of_stream();
  if (std::optional<ReceiveOutcome> given = slot->take_returned()) co_return std::move(given);
  if (!bound) {
    for (;;) {
      auto receiving = next_or_given_back(*state->receiver, *slot);
      if (std::optional<ReceiveOutcome> next = co_await std::move(receiving)) co_return std::move(next);
      if (std::optional<ReceiveOutcome> given = slot->take_returned()) co_return std::move(given);
    }
  }
  if (std::optional<ReceiveOutcome> ready = state->receiver->try_recv()) co_return std::move(ready);
  auto receiving = base::async::with_timeout(state->receiver->recv(), *bound);
  co_return co_await std::move(receiving);
}

// A received request as (context, outputs); the context leaves the table either way. A
// context the garbage collector cleared is given as None.
nb::object item(Contexts& contexts, rt_core::Completion completion, const TensorDescs& descs) {
  nb::object context = contexts.take(completion.tag).value_or(nb::none());
  nb::list outputs = arrays_from_buffers(std::move(completion.outputs), descs);
  return nb::make_tuple(context, outputs);
}

enum class AtEnd : uint8_t { RaiseClosed, StopIteration, StopAsyncIteration };

// Called with the interpreter lock held. A failed request's context leaves the table too.
nb::object item_or_raise(std::optional<ReceiveOutcome>& outcome, Contexts& contexts, const TensorDescs& descs,
                         AtEnd at_end) {
  if (!outcome) raise(PyExc_TimeoutError, kTimedOut);
  if (!*outcome) {
    (void)contexts.take(outcome->error().tag);
    raise_runtime_error(outcome->error().error);
  }
  if (!**outcome) {
    if (at_end == AtEnd::StopIteration) throw nb::stop_iteration();
    if (at_end == AtEnd::StopAsyncIteration) {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      throw nb::python_error();
    }
    raise(runtime_error_class(), kReceiverClosed);
  }
  return item(contexts, std::move(***outcome), descs);
}

// A receive that holds the lock while it waits for the next request ends once the session
// has stopped and its outputs are taken: the close that finds the lock held stops the session
// first, then takes the lock.
base::async::Task<bool> close_receiver(std::shared_ptr<ReceiverSlot> slot) {
  std::optional<base::async::MutexGuard<ReceiverState>> held = slot->lock.try_lock();
  std::optional<bool> stopped_in_time;
  if (!held) {
    if (std::optional<rt_core::QueueReceiver> closer = slot->copy_closer()) {
      auto stopping = closer->close();
      stopped_in_time = co_await std::move(stopping);
    }
    auto locking = slot->lock.lock();
    held.emplace(co_await std::move(locking));
  }
  base::async::MutexGuard<ReceiverState>& state = *held;
  if (state->closed_in_time) co_return *state->closed_in_time;
  std::optional<rt_core::QueueReceiver> receiver = std::move(state->receiver);
  std::optional<rt_core::Runtime> owned = std::move(state->owned_runtime);
  state->receiver.reset();
  state->owned_runtime.reset();
  slot->drop_closer();
  state->closed_in_time = false;
  bool in_time = true;
  if (receiver && stopped_in_time) {
    in_time = *stopped_in_time;
  } else if (receiver) {
    auto closing = receiver->close();
    in_time = co_await std::move(closing);
  }
  if (owned) {
    auto stopping = owned->close();
    in_time = co_await std::move(stopping) && in_time;
  }
  state->closed_in_time = in_time;
  co_return in_time;
}

// A bound of `timeout` seconds: none for None; "`timeout` should not be negative or
// non-finite" for what no duration can hold; beyond the clock's range it waits unbounded.
std::optional<std::chrono::nanoseconds> receive_bound(std::optional<double> timeout, bool& unbounded) {
  unbounded = !timeout;
  if (!timeout) return std::nullopt;
  if (!(*timeout >= 0) || !std::isfinite(*timeout) || *timeout >= 18446744073709551616.0) {
    raise(PyExc_ValueError, "`timeout` should not be negative or non-finite");
  }
  const double nanos = std::nearbyint(*timeout * 1e9);
  if (nanos >= 9.2e18) {
    unbounded = true;
    return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(nanos));
}

// A received request on its way to its caller: handed to Python when the caller takes it,
// given back to the receiver when the caller stopped waiting first (a cancelled awaitable, a
// blocking wait ended by a signal handler's exception).
struct ReceivedRequest {
  ReceivedRequest(std::shared_ptr<ReceiverSlot> from, std::optional<ReceiveOutcome> received)
      : slot(std::move(from)), outcome(std::move(received)) {}
  ReceivedRequest(const ReceivedRequest&) = delete;
  ReceivedRequest& operator=(const ReceivedRequest&) = delete;
  ~ReceivedRequest() {
    if (outcome && !(*outcome && !**outcome)) slot->give_back(std::move(*outcome));
  }

  std::shared_ptr<ReceiverSlot> slot;
  std::optional<ReceiveOutcome> outcome;
};

base::async::Task<std::shared_ptr<ReceivedRequest>> held_receive(std::shared_ptr<ReceiverSlot> slot,
                                                                 std::optional<std::chrono::nanoseconds> bound) {
  auto receiving = receive(slot, bound);
  co_return std::make_shared<ReceivedRequest>(std::move(slot), co_await std::move(receiving));
}

// The outcome of a blocking receive; a request it took when a signal handler's exception
// ended the wait goes to the next receive.
std::optional<ReceiveOutcome> blocking_receive(const ReceiverRecord& record,
                                               std::optional<std::chrono::nanoseconds> bound) {
  const std::shared_ptr<ReceivedRequest> request = block_on_released(held_receive(record.slot, bound));
  return std::exchange(request->outcome, std::nullopt);
}

// `timeout` is None or what the interpreter's float conversion accepts, else the TypeError
// naming it.
nb::object sync_recv(SyncReceiver& self, nb::handle timeout) {
  BorrowFlag::Exclusive borrow(self.record.borrow);
  std::optional<double> seconds;
  if (!timeout.is_none()) seconds = float_argument("timeout", timeout);
  bool unbounded = false;
  const std::optional<std::chrono::nanoseconds> bound = receive_bound(seconds, unbounded);
  std::optional<ReceiveOutcome> outcome = blocking_receive(self.record, bound);
  return item_or_raise(outcome, *self.record.contexts, self.record.output_descs, AtEnd::RaiseClosed);
}

nb::object sync_next(SyncReceiver& self) {
  BorrowFlag::Exclusive borrow(self.record.borrow);
  std::optional<ReceiveOutcome> outcome = blocking_receive(self.record, std::nullopt);
  return item_or_raise(outcome, *self.record.contexts, self.record.output_descs, AtEnd::StopIteration);
}

bool close_sync_receiver(SyncReceiver& self) {
  BorrowFlag::Exclusive borrow(self.record.borrow);
  return block_on_released(close_receiver(self.record.slot));
}

void exit_sync_receiver(SyncReceiver& self, nb::handle, nb::handle, nb::handle) {
  if (!close_sync_receiver(self)) warn_after_blocking_call(runtime_warning_class(), kReceiverCloseLate);
}

base::async::Task<PyOutcome> received(std::shared_ptr<ReceiverSlot> slot, std::shared_ptr<Contexts> contexts,
                                      TensorDescs descs, AtEnd at_end) {
  auto receiving = held_receive(std::move(slot), std::nullopt);
  std::shared_ptr<ReceivedRequest> request = co_await std::move(receiving);
  co_return [request, contexts = std::move(contexts), descs = std::move(descs), at_end]() -> nb::object {
    std::optional<ReceiveOutcome> taken = std::exchange(request->outcome, std::nullopt);
    return item_or_raise(taken, *contexts, descs, at_end);
  };
}

nb::object async_recv(AsyncReceiver& self, AtEnd at_end) {
  return future_into_awaitable(received(self.record.slot, self.record.contexts, self.record.output_descs, at_end));
}

nb::object async_close(AsyncReceiver& self, bool warn_when_late) {
  return future_into_awaitable(closed_outcome(close_receiver(self.record.slot), warn_when_late, kReceiverCloseLate));
}

// The traits, text signatures and registration that the two flavours share.
void register_receiver_class(nb::module_ module, nb::handle cls, bool asynchronous) {
  set_class_traits(cls);
  set_method_signature(cls, "recv", asynchronous ? "($self)" : "($self, timeout=None)");
  if (asynchronous) {
    set_async_closing_signatures(cls);
  } else {
    set_closing_signatures(cls);
  }
  nb::setattr(cls, "__module__", nb::str(asynchronous ? "velmora.runtime" : "velmora.runtime.sync"));
  add_attribute(module, "Receiver", cls);
}

}  // namespace

void bind_sync_receiver(nb::module_ module) {
  nb::class_<SyncReceiver> cls(module, "Receiver", nb::type_slots(g_context_holder_slots<SyncReceiver>));
  refuse_construction(cls, "Receiver");
  bind_model_getter(cls);
  cls.def("recv", &sync_recv, nb::arg("timeout").none() = nb::none());
  cls.def("__iter__", [](nb::handle self) {
    BorrowFlag::Shared borrow(nb::cast<SyncReceiver&>(self).record.borrow);
    return nb::borrow(self);
  });
  cls.def("__next__", &sync_next);
  cls.def("close", &close_sync_receiver);
  cls.def("__enter__", [](nb::handle self) {
    BorrowFlag::Shared borrow(nb::cast<SyncReceiver&>(self).record.borrow);
    return nb::borrow(self);
  });
  cls.def("__exit__", &exit_sync_receiver, nb::arg("exc_type").none(), nb::arg("exc_value").none(),
          nb::arg("traceback").none());
  register_receiver_class(module, cls, false);
}

void bind_async_receiver(nb::module_ module) {
  nb::class_<AsyncReceiver> cls(module, "Receiver", nb::type_slots(g_context_holder_slots<AsyncReceiver>),
                                nb::is_final());
  refuse_construction(cls, "Receiver");
  bind_model_getter(cls);
  cls.def("recv", [](AsyncReceiver& self) { return async_recv(self, AtEnd::RaiseClosed); });
  cls.def("__aiter__", [](nb::handle self) { return nb::borrow(self); });
  cls.def("__anext__", [](AsyncReceiver& self) { return async_recv(self, AtEnd::StopAsyncIteration); });
  cls.def("close", [](AsyncReceiver& self) { return async_close(self, false); });
  cls.def("__aenter__", [](nb::handle self) { return ready_awaitable(nb::borrow(self)); });
  cls.def(
      "__aexit__", [](AsyncReceiver& self, nb::handle, nb::handle, nb::handle) { return async_close(self, true); },
      nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none());
  register_receiver_class(module, cls, true);
}

}  // namespace rt_python
