// The description of the machine that a profile records: node name, CPU model, memory size,
// operating system and kernel release.
#pragma once

#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"

namespace telemetry {

struct SystemInfo {
  std::string node_name;
  std::string cpu_name;
  std::string memory;
  std::string os;
  std::string kernel;
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

// node_name and kernel from uname; cpu_name from the "model name" line of /proc/cpuinfo,
// memory from the "MemTotal" line of /proc/meminfo, os from the "PRETTY_NAME" line of
// /etc/os-release. A file that cannot be read, or lacks the line, gives an empty text.
base::Result<SystemInfo, base::IoError> collect_system_info();

// The text after the first ":" of the first line that begins with `key`, up to a second ":"
// if there is one, without white space at either end; empty without such a line or colon.
std::string colon_field(std::string_view file_text, std::string_view key);
// The text between the first and the second double quote of the first line that begins with
// `key` (to the end of the line without a second one); empty without such a line or quote.
std::string quoted_field(std::string_view file_text, std::string_view key);

}  // namespace telemetry
