// The `_test_support` submodule: deterministic ways for the package's own tests to produce the
// outcomes that cross the boundary (warnings, errors, a failing close, a long blocking wait),
// and the switch to the runtime core's host test models in place of compiled models.
#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/panic.h"
#include "rt-core/model.h"
#include "rt-core/testing/host_models.h"
#include "rt-python/awaitable.h"
#include "rt-python/blocking.h"
#include "rt-python/runtime.h"
#include "rt-python/submodules.h"

namespace rt_python {

namespace {

constexpr const char* kErrorMessage = "Intentionally raised error";
constexpr const char* kWarningMessage = "Intentionally raised warning";

std::chrono::nanoseconds seconds_to_duration(double secs) {
  if (secs < 0) base::panic("cannot convert float seconds to Duration: value is negative");
  if (!std::isfinite(secs) || secs >= 18446744073709551616.0) {
    base::panic("cannot convert float seconds to Duration: value is either too big or NaN");
  }
  // Durations past the range of the clock sleep for as long as it can count.
  const double nanos = std::floor(secs * 1e9);
  if (nanos >= static_cast<double>(std::chrono::nanoseconds::max().count())) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(nanos));
}

base::async::Task<void> sleep_then_fail(double secs, bool fail) {
  co_await base::async::sleep_for(seconds_to_duration(secs));
  if (fail) base::panic("Intentionally raised panic");
}

nb::object sleep_then_return(double secs, nb::object returns) {
  block_on_released(sleep_then_fail(secs, returns.is(nb::ellipsis())));
  return returns;
}

void set_close_should_fail(RuntimeRecord& record) {
  BorrowFlag::Shared borrow(record.borrow);
  record.close_should_fail->store(true);
}

void next_close_should_fail(nb::handle arg) {
  if (AsyncRuntime* runtime = nullptr; nb::try_cast<AsyncRuntime*>(arg, runtime) && runtime != nullptr) {
    set_close_should_fail(runtime->record);
  } else if (SyncRuntime* blocking = nullptr; nb::try_cast<SyncRuntime*>(arg, blocking) && blocking != nullptr) {
    set_close_should_fail(blocking->record);
  } else {
    raise(PyExc_TypeError,
          fmt::format("argument 'arg': expected a Runtime, got {}", nb::type_name(arg.type()).c_str()));
  }
}

// A warning or an error issued by a native task whose awaitable the caller gets at once.
base::async::Task<PyOutcome> issue_async(bool warning) {
  co_return [warning]() -> nb::object {
    if (!warning) raise(runtime_error_class(), kErrorMessage);
    warn_with_caller_frame(runtime_warning_class(), kWarningMessage);
    return nb::none();
  };
}

}  // namespace

void fill_test_support(nb::module_ module) {
  add_attribute(module, "ERROR_MSG", nb::str(kErrorMessage));
  add_attribute(module, "WARNING_MSG", nb::str(kWarningMessage));
  add_function(module, "warn", "()",
               nb::cpp_function([] { warn_with_caller_frame(runtime_warning_class(), kWarningMessage); }));
  add_function(module, "warn_async", "()", nb::cpp_function([] { return future_into_awaitable(issue_async(true)); }));
  add_function(module, "error", "()", nb::cpp_function([] { raise(runtime_error_class(), kErrorMessage); }));
  add_function(module, "error_async", "()", nb::cpp_function([] { return future_into_awaitable(issue_async(false)); }));
  add_function(module, "next_close_should_fail", "(arg)", nb::cpp_function(&next_close_should_fail, nb::arg("arg")));
  add_function(module, "sleep_then_return", "(secs, returns)",
               nb::cpp_function(&sleep_then_return, nb::arg("secs"), nb::arg("returns")));
  // Kept out of `__all__`: later runtimes load the host test models (chosen by the registered
  // bytes: b"add_one", b"fail", ...) in place of compiled models.
  nb::setattr(module, "_use_host_models", nb::cpp_function([] {
                rt_core::set_default_model_loader(std::make_shared<rt_core::testing::HostModelLoader>());
              }));
}

}  // namespace rt_python
