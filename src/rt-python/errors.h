// The rewriting of runtime errors into the legacy API's own exception classes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace rt_python {

namespace nb = nanobind;

// A VelmoraRuntimeError whose one text argument is the display of SessionTerminated or
// RuntimeTerminated (rt-common/errors.h: kSessionTerminatedText, kRuntimeTerminatedText)
// becomes SessionTerminated with that text; one that begins as the display of a runtime error
// of DeviceBusy (kRuntimeErrorPrefix, kDeviceBusyPrefix) becomes DeviceBusy with the cause; a
// ValueError that begins "tensor name not found: " becomes TensorNameNotFound with the rest.
// Anything else, an exception of other arguments included, is returned unchanged.
nb::object map_legacy_exception(nb::object error);

// The legacy API's exception classes of the `errors` submodule.
enum class LegacyError : uint8_t {
  SessionClosed,
  SessionTerminated,
  DeviceBusy,
  InvalidInput,
  QueueWaitTimeout,
  TensorNameNotFound
};
nb::handle legacy_error_class(LegacyError error);

}  // namespace rt_python
