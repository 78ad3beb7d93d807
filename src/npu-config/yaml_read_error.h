// The error of reading a configuration document: one message, worded as the YAML readers
// word it, e.g. "invalid type: string \"abc\", expected u32 at line 2 column 8".
#pragma once

#include <fmt/core.h>

#include <string>

#include "base/reflect.h"

namespace npu_config {

// A failed read of a YAML text or of a record from it.
struct YamlReadError {
  std::string message;
  friend bool operator==(const YamlReadError&, const YamlReadError&) = default;
  friend fmt::appender format_display(fmt::appender out, const YamlReadError& error) {
    return fmt::format_to(out, "{}", error.message);
  }
};
VL_TUPLE_RECORD(YamlReadError, "YamlReadError", message)

}  // namespace npu_config
