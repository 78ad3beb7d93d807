// The `Runner` classes: inference on one registered model, from Python arrays to numpy arrays,
// closed by `close` or by leaving a context manager. The blocking class of the `sync` submodule
// returns results; the asynchronous class of the top level returns asyncio awaitables.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "rt-core/runner.h"
#include "rt-python/py_support.h"
#include "rt-python/tensors.h"

namespace rt_python {

struct RunnerRecord {
  explicit RunnerRecord(rt_core::Runner made, std::optional<rt_core::Runtime> owned = std::nullopt);

  rt_core::Runner runner;
  // The runtime made for this runner alone (by the module's `create_runner`): its close waits
  // for that runtime too.
  std::optional<rt_core::Runtime> owned_runtime;
  // The model's metadata, shared with the `Model` objects of the `model` getter.
  SharedModelIo model;
  TensorDescs input_descs;
  TensorDescs output_descs;
  // The host bytes of the model's inputs together.
  uint64_t input_bytes = 0;
  BorrowFlag borrow;
};

// Subclassable.
struct SyncRunner {
  explicit SyncRunner(rt_core::Runner runner, std::optional<rt_core::Runtime> owned = std::nullopt)
      : record(std::move(runner), std::move(owned)) {}

  RunnerRecord record;
};

// Final.
struct AsyncRunner {
  explicit AsyncRunner(rt_core::Runner runner, std::optional<rt_core::Runtime> owned = std::nullopt)
      : record(std::move(runner), std::move(owned)) {}

  RunnerRecord record;
};

// The arguments of `run_with` as its parsing checks them, before anything else: a `list` of
// output names (a subclass too), then a `dict` of inputs.
void check_run_with_arguments(nb::handle output_names, nb::handle inputs);

void bind_sync_runner(nb::module_ module);
void bind_async_runner(nb::module_ module);

}  // namespace rt_python
