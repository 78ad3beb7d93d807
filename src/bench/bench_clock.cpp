#include "bench/bench_clock.h"

#include <cmath>
#include <limits>

#include "base/panic.h"

namespace bench {

Duration checked_add(Duration a, Duration b) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) base::panic("overflow when adding durations");
  return Duration(sum);
}

Duration duration_from_seconds(double seconds) {
  const double nanos = std::nearbyint(seconds * 1e9);
  if (std::isnan(nanos) || nanos >= static_cast<double>(std::numeric_limits<Duration::rep>::max())) {
    base::panic("cannot convert float seconds to Duration: value is either too big or NaN");
  }
  return nanos > 0.0 ? Duration(static_cast<Duration::rep>(nanos)) : Duration::zero();
}

}  // namespace bench
