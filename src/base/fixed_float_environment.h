// The floating-point controls a calculation runs under, whatever the calling thread set: round
// to nearest even, subnormal values kept, exceptions masked. Results that are contracts to the
// bit must not depend on the rounding mode or the flush-to-zero and denormals-are-zero switches
// of whoever calls in (a library may have set them on its thread, and a thread starts with the
// state of the one that made it).
#pragma once

#include <fenv.h>

#include <cstdint>

namespace base {

// Holds the default environment on the calling thread while it lives: the same state as
// fesetenv(FE_DFL_ENV) inside, the caller's state as fesetenv of its saved environment after.
// On x86-64 a caller whose controls are already the default ones does without saving and
// loading whole environments: only the SSE register is swapped, and the x87 unit is restored
// only when the calculation changed it.
class FixedFloatEnvironment {
 public:
  FixedFloatEnvironment();
  ~FixedFloatEnvironment();
  FixedFloatEnvironment(const FixedFloatEnvironment&) = delete;
  FixedFloatEnvironment& operator=(const FixedFloatEnvironment&) = delete;

 private:
  fenv_t saved_;
  bool whole_ = true;  // saved_ holds the caller's environment
  uint32_t sse_ = 0;
};

}  // namespace base
