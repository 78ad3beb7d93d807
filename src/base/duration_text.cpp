#include "base/duration_text.h"

#include <cstdint>
#include <string_view>

namespace base {

namespace {

struct DurationUnit {
  uint64_t nanos;
  int digits;  // decimal digits of the rest below one unit
  std::string_view suffix;
};

constexpr DurationUnit kDurationUnits[] = {
    {1'000'000'000, 9, "s"},
    {1'000'000, 6, "ms"},
    {1'000, 3, "\u00b5s"},
    {1, 0, "ns"},
};

}  // namespace

// A negative duration has no debug form of its own; it counts as zero.
void append_duration_debug(std::string& out, std::chrono::nanoseconds duration) {
  const uint64_t nanos = duration.count() > 0 ? static_cast<uint64_t>(duration.count()) : 0;
  for (const DurationUnit& unit : kDurationUnits) {
    if (nanos < unit.nanos && unit.nanos != 1) continue;
    out += std::to_string(nanos / unit.nanos);
    uint64_t rest = nanos % unit.nanos;
    if (rest != 0) {
      std::string digits(static_cast<size_t>(unit.digits), '0');
      for (size_t i = digits.size(); i-- > 0; rest /= 10) digits[i] = static_cast<char>('0' + rest % 10);
      digits.erase(digits.find_last_not_of('0') + 1);
      out += '.';
      out += digits;
    }
    out += unit.suffix;
    return;
  }
}

}  // namespace base
