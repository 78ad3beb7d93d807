// The `Runtime` classes: one runtime of the runtime core, on which models are registered,
// closed by `close` or by leaving a context manager. The blocking class of the `sync` submodule
// returns results; the asynchronous class of the top level returns awaitables.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/task.h"
#include "base/result.h"
#include "rt-common/errors.h"
#include "rt-common/runtime_config.h"
#include "rt-core/runtime.h"
#include "rt-python/py_support.h"

namespace rt_python {

struct RuntimeRecord {
  explicit RuntimeRecord(rt_core::Runtime made) : core(std::move(made)) {}

  rt_core::Runtime core;
  // Makes the next close fail on purpose (the test-support hook); consumed by that close.
  std::shared_ptr<std::atomic<bool>> close_should_fail = std::make_shared<std::atomic<bool>>(false);
  BorrowFlag borrow;
};

// The blocking class; final.
struct SyncRuntime {
  explicit SyncRuntime(rt_core::Runtime core) : record(std::move(core)) {}

  RuntimeRecord record;
};

// Final.
struct AsyncRuntime {
  explicit AsyncRuntime(rt_core::Runtime core) : record(std::move(core)) {}

  RuntimeRecord record;
};

// The `device` keyword of the calls that make a runtime, checked at the call: None, or the text
// of a str (a subclass too); anything else is the TypeError "argument 'device': 'int' object
// cannot be converted to 'PyString'".
std::optional<std::string> device_argument(nb::handle device);

// A new runtime of the runtime core over the devices named in `device` (all when none), made
// on the calling thread with the interpreter lock held; VelmoraRuntimeError when it cannot be.
rt_core::Runtime new_runtime_core(std::optional<std::string> device);

// Asks the runtime's driver to stop and waits up to three seconds: whether it stopped in time.
// The task holds its own handle of the runtime.
base::async::Task<bool> close_runtime(rt_core::Runtime core);

// The configuration with its device list replaced by the devices of the configuration text
// `text` ("npu0pe0-1", "npu:0:0-1", "npu3" for a whole chip, several joined by commas);
// "invalid device configuration: " and the whole text when an item does not parse or is
// chosen by chip kind ("tolvek(2)*4").
base::Result<rt_common::RuntimeConfig, rt_common::RuntimeCoreError> with_device_text(rt_common::RuntimeConfig config,
                                                                                     std::string_view text);

// The runtime-core error as a VelmoraRuntimeError carrying its message.
[[noreturn]] void raise_runtime_error(const rt_common::RuntimeCoreError& error);

void bind_sync_runtime(nb::module_ module);
void bind_async_runtime(nb::module_ module);

}  // namespace rt_python
