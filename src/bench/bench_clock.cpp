#include "bench/bench_clock.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/panic.h"

namespace bench {

Duration checked_add(Duration a, Duration b) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) base::panic("overflow when adding durations");
  return Duration(sum);
}

// Exactly: the double is m * 2^e with an integer m below 2^53, so m * 1e9 fits in 83 bits and
// the shift by e rounds once, to the nearest nanosecond with ties to even. Multiplying by 1e9
// in doubles first would round twice (1.5e-9 s, a little below 1.5 ns, would give 2 ns) and
// lose nanoseconds of long pauses.
Duration duration_from_seconds(double seconds) {
  constexpr const char* kTooBig = "cannot convert float seconds to Duration: value is either too big or NaN";
  if (std::isnan(seconds) || seconds == std::numeric_limits<double>::infinity()) base::panic(kTooBig);
  if (!(seconds > 0.0)) return Duration::zero();
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);  // seconds = fraction * 2^exponent
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<Duration::rep>::max());
  // A whole number of seconds of 2^52 or more is far beyond 2^63 ns.
  if (exponent >= 0) base::panic(kTooBig);
  unsigned __int128 nanos = 0;
  if (-exponent < 84) {  // from 84 places on, the value is below half a nanosecond
    const int shift = -exponent;
    nanos = scaled >> shift;
    const unsigned __int128 rest = scaled - (nanos << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
    if (nanos > kMax) base::panic(kTooBig);
  }
  return Duration(static_cast<Duration::rep>(nanos));
}

}  // namespace bench
