// Writing a whole text at a descriptor that other programs share, such as standard output: a
// descriptor that one of them set non-blocking refuses a write while it is full, and a write
// stopped by a signal may have to give the signal's handler its turn.
#pragma once

#include <string_view>

#include "base/function_ref.h"
#include "base/io_error.h"
#include "base/result.h"

namespace base {

// Writes every byte of `bytes` at `fd`, in order: a descriptor that is full and non-blocking
// is waited on until it takes more, so the text is never cut short by it. A write that a
// signal stopped, or may have cut short (one that took part of the text), calls `on_signal`,
// and goes on when it returns true; false stops the write with an Interrupted error, some of
// the text possibly written. Any other failure is the error.
Result<void, IoError> write_whole(int fd, std::string_view bytes, FunctionRef<bool()> on_signal);

}  // namespace base
