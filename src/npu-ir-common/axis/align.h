// Alignment arithmetic of axis sizes and offsets. Additions and multiplications wrap (sizes
// here are unsigned); a zero divisor and a signed quotient that does not fit are broken
// invariants of the caller and stop with the system's arithmetic texts.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "base/arith.h"

namespace npu_ir_common {

struct StridedAxis;

// ceil(n / a), for every n (n + a - 1 would wrap near 2^64).
inline uint64_t div_ceil(uint64_t n, uint64_t a) {
  if (a == 0) base::panic_divide_by_zero();
  return n / a + (n % a != 0 ? 1 : 0);
}

// The smallest multiple of a not less than n: n + a - 1 - ((n - 1) mod a), and 0 for n = 0
// (where n - 1 would wrap and give a - 1 - ((2^64 - 1) mod a) for an a that is no power of two).
// A multiple past 2^64 - 1 stops instead of wrapping to a small size.
inline uint64_t align_up(uint64_t n, uint64_t a) {
  if (a == 0) base::panic_divide_by_zero();
  if (n == 0) return 0;
  const uint64_t pad = a - 1 - ((n - 1) % a);
  if (pad > UINT64_MAX - n) base::panic_overflow("add");
  return n + pad;
}

template <base::NumericInteger T>
bool is_multiple(T n, T a) {
  return base::strict_rem(n, a) == 0;
}

// The position along each axis (outermost first) of the element at `offset` in a standard
// layout; the offset keeps the last remainder.
std::vector<uint64_t> unravel_offset(int64_t& offset, std::span<const StridedAxis> axes);

}  // namespace npu_ir_common
