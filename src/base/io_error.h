// The error of an operating-system I/O operation: its kind, the OS error number when the
// system reported one, and its message. An OS error prints its description and number,
// "No such file or directory (os error 2)"; an error built from a kind and a text prints the
// text.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "base/reflect.h"

namespace base {

enum class IoErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StorageFull,
  ResourceBusy,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};
VL_ENUM(IoErrorKind, NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, BrokenPipe, AlreadyExists,
        WouldBlock, NotADirectory, IsADirectory, DirectoryNotEmpty, ReadOnlyFilesystem, StorageFull, ResourceBusy,
        InvalidInput, InvalidData, TimedOut, Interrupted, Unsupported, UnexpectedEof, OutOfMemory, Other, Uncategorized)

// The kind of an OS error number; numbers without a kind of their own are Uncategorized.
IoErrorKind io_error_kind_of(int os_error);

// The symbolic name ("ENOENT") and the description ("No such file or directory") of an OS
// error number, or nothing for a number the system does not define.
std::optional<std::string_view> os_error_name(int os_error);
std::optional<std::string_view> os_error_description(int os_error);

class IoError {
 public:
  // An error of the given kind with its own text.
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // The error the system reported with this number ("Unknown error 41" for a number it does
  // not describe).
  static IoError from_os_error(int os_error);
  // The error of the calling thread's errno.
  static IoError last_os_error();

  IoErrorKind kind() const noexcept { return kind_; }
  std::optional<int> raw_os_error() const noexcept { return os_error_; }
  const std::string& message() const noexcept { return message_; }

  friend bool operator==(const IoError&, const IoError&) = default;

  // "No such file or directory (os error 2)", or the text of a kind-and-text error.
  friend fmt::appender format_display(fmt::appender out, const IoError& error);
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }, or
  // Custom { kind: InvalidInput, error: "invalid device ID" }.
  friend bool debug_fmt(DebugWriter& writer, const IoError& error);

 private:
  IoError(IoErrorKind kind, int os_error, std::string message)
      : kind_(kind), os_error_(os_error), message_(std::move(message)) {}

  IoErrorKind kind_;
  std::optional<int> os_error_;
  std::string message_;
};

}  // namespace base
