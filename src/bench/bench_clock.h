// The benchmark's clock: instants of the monotonic clock and durations in nanoseconds.
#pragma once

#include <chrono>

namespace bench {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// later - earlier, zero when `later` is the earlier one.
inline Duration saturating_elapsed(Instant earlier, Instant later) {
  return later > earlier ? std::chrono::duration_cast<Duration>(later - earlier) : Duration::zero();
}

// a + b; an overflow stops with "overflow when adding durations".
Duration checked_add(Duration a, Duration b);

// The duration's seconds as a double: the whole seconds plus the nanoseconds below a second
// divided by 1e9, each part converted on its own. The status texts print these values to the
// last digit, and a single division of the nanosecond count rounds differently now and then.
inline double seconds_of(Duration duration) {
  const Duration::rep ns = duration.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Positive seconds rounded to the nearest nanosecond, ties to even (below half a
// nanosecond: zero); a value too large for a duration, or NaN, stops the operation.
Duration duration_from_seconds(double seconds);

}  // namespace bench
