// The legacy session classes of the `session` submodule: subclasses of the blocking runner,
// submitter and receiver that keep the older API working. Each adds a closed mark of its own
// (set by `close` only), the model accessors on the object itself, results as legacy tensor
// arrays and the legacy exception classes.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <utility>

#include "rt-python/receiver.h"
#include "rt-python/runner.h"
#include "rt-python/submitter.h"

namespace rt_python {

struct Session : SyncRunner {
  using SyncRunner::SyncRunner;
  bool closed = false;
};

struct AsyncSession : SyncSubmitter {
  using SyncSubmitter::SyncSubmitter;
  bool closed = false;
};

struct CompletionQueue : SyncReceiver {
  using SyncReceiver::SyncReceiver;
  bool closed = false;
};

// `Session`, `AsyncSession`, `CompletionQueue`, then `create` and `create_async` (wrapped so
// that positional arguments after `model` warn).
void fill_session(nb::module_ module);

}  // namespace rt_python
