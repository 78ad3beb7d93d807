// The creating calls: a runner or a queue pair for one model, registered with a runtime, in
// the blocking or the asynchronous flavour; by the methods of `Runtime` and by the module's
// own `create_runner` and `create_queue`, which make a runtime for the created object alone.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "rt-core/runtime.h"
#include "rt-python/awaitable.h"

namespace rt_python {

enum class Created : uint8_t { Runner, Queue };
// The classes of a blocking creation's objects: the `sync` ones, or their legacy subclasses of
// the `session` submodule.
enum class BlockingClasses : uint8_t { Sync, LegacySession };

struct CreationArgs {
  rt_core::ModelSource source;
  rt_core::SessionSettings settings;
  // The compiler options as YAML text, read when the creation runs.
  std::optional<std::string> compiler_config;
};

struct CreationSizes {
  std::optional<uint32_t> worker_num;
  std::optional<uint32_t> batch_size;
  std::optional<uint32_t> input_queue_size;
  std::optional<uint32_t> output_queue_size;
};

// The size keywords, checked at the call: each is None or an integer through its index
// conversion (a str, a float or a Decimal is refused, not truncated) from 0 to 2**32 - 1;
// anything else is a TypeError "argument '<keyword>': " and the reason.
CreationSizes creation_sizes(nb::handle worker_num, nb::handle batch_size, nb::handle input_queue_size,
                             nb::handle output_queue_size);

// The arguments as the registration takes them, converted at the call: the model is a path
// (a str or a path-like object) or a sequence of byte values, else TypeError; then the
// compiler options (checked by check_compiler_config before) as YAML text. Queues hold 256
// requests on each side unless told otherwise.
CreationArgs creation_args(nb::handle model, const CreationSizes& sizes, Created what, nb::handle compiler_config);

// Each creation first reads the compiler options (a compilation error when they are not
// YAML), then registers the model: an attempt at once and then once a second while the
// device is not found, for at most three seconds. Every attempt gets a compile log of its
// own; a compilation error prints the failure report on standard error.
//
// Registers the model and builds the blocking object (a Runner, or the contextful tuple of a
// Submitter and a Receiver), waiting with the interpreter lock released. `owned`, the
// runtime made for this call, ends up in the Runner or the Receiver.
nb::object create_blocking(rt_core::Runtime core, CreationArgs args, Created what,
                           std::optional<rt_core::Runtime> owned = std::nullopt,
                           BlockingClasses classes = BlockingClasses::Sync);
// The same for the asynchronous classes, as the pending operation of a `_ContextfulFuture`.
base::async::Task<PyOutcome> create_async(rt_core::Runtime core, CreationArgs args, Created what,
                                          std::optional<rt_core::Runtime> owned = std::nullopt);

// The blocking creation of the module's `create_runner` and `create_queue`, with a runtime
// made for the created object alone (the device text is the runtime's).
nb::object create_blocking_with_own_runtime(nb::handle model, std::optional<std::string> device,
                                            const CreationSizes& sizes, nb::handle compiler_config, Created what,
                                            BlockingClasses classes);

// The module's `create_runner` and `create_queue` of one flavour.
void add_create_functions(nb::module_ module, bool asynchronous);

}  // namespace rt_python
