// HalError: the one error of the hardware access layer. Each variant prints one fixed message
// (display), renders as its name with its payload (debug), and exposes the errors below it
// through error_causes.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "base/reflect.h"
#include "base/result.h"
#include "hal2/io_buffer.h"
#include "hal2/loading_error.h"
#include "hal2/pert_status.h"

namespace hal2 {

// One failed attempt to open a device as one device kind.
struct OpenAttemptError {
  std::string variant;  // the kind tried
  std::string message;  // its printed failure
  bool internal = false;
  friend bool operator==(const OpenAttemptError&, const OpenAttemptError&) = default;
};
VL_RECORD(OpenAttemptError, "OpenAttemptError", variant, message, internal)

// The attempts in the order tried.
struct OpenAttemptErrors {
  std::vector<OpenAttemptError> attempts;
  friend bool operator==(const OpenAttemptErrors&, const OpenAttemptErrors&) = default;
};
VL_TUPLE_RECORD(OpenAttemptErrors, "OpenAttemptErrors", attempts)

namespace hal_error {

// A failed device-file transfer: the OS error and the transfer's buffer, which goes back to
// its owner with the error. The buffer is never shown.
struct Buf {
  base::IoError error;
  IoBuffer buffer;
  friend bool debug_fmt(base::DebugWriter& writer, const Buf& buf);
};

struct Io {
  base::IoError error;
  friend bool operator==(const Io&, const Io&) = default;
};
VL_TUPLE_RECORD(Io, "Io", error)

struct Loading {
  LoadingError error;
  friend bool operator==(const Loading&, const Loading&) = default;
};
VL_TUPLE_RECORD(Loading, "Loading", error)

// A failure status (never Success) of the native device library.
struct Library {
  PertStatus status = PertStatus::UnknownFailure;
  friend bool operator==(const Library&, const Library&) = default;
};
VL_TUPLE_RECORD(Library, "Library", status)

// An OS error number of a device control request; renders as its symbolic name.
struct Errno {
  int32_t code = 0;
  friend bool operator==(const Errno&, const Errno&) = default;
  friend bool debug_fmt(base::DebugWriter& writer, const Errno& error);
};

struct Peer {
  std::string text;
  friend bool operator==(const Peer&, const Peer&) = default;
};
VL_TUPLE_RECORD(Peer, "Peer", text)

struct MemoryFusion {
  std::string text;
  friend bool operator==(const MemoryFusion&, const MemoryFusion&) = default;
};
VL_TUPLE_RECORD(MemoryFusion, "MemoryFusion", text)

struct Open {
  std::string text;
  friend bool operator==(const Open&, const Open&) = default;
};
VL_TUPLE_RECORD(Open, "Open", text)

struct OpenAttempt {
  OpenAttemptErrors errors;
  friend bool operator==(const OpenAttempt&, const OpenAttempt&) = default;
};
VL_TUPLE_RECORD(OpenAttempt, "OpenAttempt", errors)

}  // namespace hal_error

// Each variant's message is written beside it in `format_display` (hal_error.cpp).
class HalError
    : public std::variant<hal_error::Buf, hal_error::Io, hal_error::Loading, hal_error::Library, hal_error::Errno,
                          hal_error::Peer, hal_error::MemoryFusion, hal_error::Open, hal_error::OpenAttempt> {
 public:
  using variant::variant;
  HalError(base::IoError error) : variant(hal_error::Io{std::move(error)}) {}      // NOLINT: the conversion
  HalError(LoadingError error) : variant(hal_error::Loading{std::move(error)}) {}  // NOLINT: the conversion
  HalError(PertStatus status) : variant(hal_error::Library{status}) {}             // NOLINT: the conversion

  friend fmt::appender format_display(fmt::appender out, const HalError& error);
};

// The texts of the errors below this one, outermost first: Buf has its OS error, Io and
// Loading pass on the causes of the error they carry, the other variants have none.
std::vector<std::string> error_causes(const HalError& error);

// The status of a native call: 0 is success, 1 to 46 the Library failure of that status. Any
// other value (the library defines none) is an Io error "Unexpected native error: {n}".
base::Result<void, HalError> check_native_status(uint32_t status);

}  // namespace hal2
