// Reading a whole file as UTF-8 text.
#pragma once

#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"

namespace base {

// The file's bytes, which must be well-formed UTF-8. Errors: the system's error of the open
// or a read ("No such file or directory", "Is a directory"), InvalidInput "file name
// contained an unexpected NUL byte", InvalidData "stream did not contain valid UTF-8".
Result<std::string, IoError> read_utf8_file(std::string_view path);

}  // namespace base
