// The debug form of a duration: the largest unit that fits (s, ms, µs, ns), the integer part
// and, when the rest is not zero, a point and the exact decimal digits of the rest without
// trailing zeros: "1.5s", "250ms", "1.0005ms", "1.234µs", "0ns".
#pragma once

#include <chrono>
#include <string>

namespace base {

void append_duration_debug(std::string& out, std::chrono::nanoseconds duration);

inline std::string duration_debug_text(std::chrono::nanoseconds duration) {
  std::string out;
  append_duration_debug(out, duration);
  return out;
}

}  // namespace base
