// The asyncio bridge: native operations of the asynchronous classes run on the shared task
// runtime and deliver to an asyncio future of the caller's event loop, completed on the loop's
// own thread. The creating calls hand out a `_ContextfulFuture` instead, which starts its
// operation only when awaited or entered with `async with`.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>

#include "base/async/task.h"

namespace rt_python {

namespace nb = nanobind;

// What a native operation ends with: called on a worker thread with the interpreter lock held,
// it makes the result object or raises (nb::python_error) the exception to deliver.
using PyOutcome = std::function<nb::object()>;

// Starts `operation` on the shared task runtime at once and returns an asyncio future of the
// calling thread's running loop that receives its outcome. Called with the interpreter lock
// held; raises what `asyncio.get_running_loop` raises outside a loop, before anything starts.
// Cancelling the asyncio future abandons the operation at its next await.
nb::object future_into_awaitable(base::async::Task<PyOutcome> operation);

// A resolved awaitable: an asyncio future completing with `value` (the loop's `__aenter__`s).
nb::object ready_awaitable(nb::object value);

// A new `_ContextfulFuture` holding `pending`, which is started by the first await or entry.
nb::object contextful_future(base::async::Task<PyOutcome> pending);

// The submitter and receiver of a queue in the context-manager tuple of the blocking or the
// asynchronous flavour.
nb::object pair_into_tuple(nb::handle submitter, nb::handle receiver);
nb::object pair_into_atuple(nb::handle submitter, nb::handle receiver);

// Makes the bridge's classes and functions; called once while the module is made.
void init_awaitables(nb::module_ module);

}  // namespace rt_python
