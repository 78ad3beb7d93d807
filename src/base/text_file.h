// Reading a whole file as UTF-8 text, and writing all of a byte string to a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/function_ref.h"
#include "base/io_error.h"
#include "base/result.h"

namespace base {

// A path handed to the system must hold no NUL byte, which would end it early and name another
// file: InvalidInput "file name contained an unexpected NUL byte".
Result<void, IoError> check_no_nul(std::string_view path);

// The file's bytes, which must be well-formed UTF-8. Errors: the system's error of the open
// or a read ("No such file or directory", "Is a directory"), InvalidInput "file name
// contained an unexpected NUL byte", InvalidData "stream did not contain valid UTF-8", and
// InvalidData "the device gave more text than a file of text may hold" for a character device
// that gives more than kDeviceTextLimit bytes (/dev/zero never ends; a FIFO is read to its end).
Result<std::string, IoError> read_utf8_file(std::string_view path);
inline constexpr size_t kDeviceTextLimit = size_t{1} << 26;

// ::open, repeated while a signal interrupts it: opening a FIFO waits for its other end, and a
// signal whose handler was installed without SA_RESTART (as the interpreter installs its own)
// ends that wait with EINTR. The descriptor, or -1 with errno set.
int open_uninterrupted(const char* path, int flags, unsigned mode = 0);

// Writes every byte of `bytes` at `fd`, in order, continuing after partial writes: a
// descriptor that is full and non-blocking (standard output that another program set so) is
// waited on until it takes more, so the text is never cut short by it. A write that a signal
// stopped, or may have cut short (one that took part of the text), calls `on_signal`, and goes
// on when it returns true; false stops the write with an Interrupted error, some of the text
// possibly written. Errors: the system's error of a write, Other "failed to write whole
// buffer" for a write that took nothing.
Result<void, IoError> write_whole(int fd, std::string_view bytes, FunctionRef<bool()> on_signal);

// write_whole going on after every signal.
Result<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace base
