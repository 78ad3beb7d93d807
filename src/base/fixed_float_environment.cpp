#include "base/fixed_float_environment.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace base {

namespace {

#if defined(__x86_64__)
// The default environment's x87 control word (every exception masked, round to nearest,
// 64-bit mantissa) and SSE register (every exception masked, round to nearest, subnormal
// values kept); the flags of both are clear.
constexpr uint16_t kX87Default = 0x037F;
constexpr uint32_t kSseDefault = 0x1F80;
// The x87 exception flags, and the control bits that loading an environment restores.
constexpr uint16_t kX87Flags = 0x003F;
constexpr uint16_t kX87Loaded = 0x0F3F;
constexpr uint32_t kSseFlags = 0x003F;

uint16_t x87_control() {
  uint16_t word = 0;
  __asm__ volatile("fnstcw %0" : "=m"(word));
  return word;
}

uint16_t x87_status() {
  uint16_t word = 0;
  __asm__ volatile("fnstsw %0" : "=m"(word));
  return word;
}

void load_x87_control(uint16_t word) { __asm__ volatile("fldcw %0" : : "m"(word)); }
#endif

}  // namespace

FixedFloatEnvironment::FixedFloatEnvironment() {
#if defined(__x86_64__)
  // A caller whose controls are the default ones, no x87 flag raised: only the SSE flags
  // change.
  sse_ = _mm_getcsr();
  if ((sse_ & ~kSseFlags) == kSseDefault && x87_control() == kX87Default && (x87_status() & kX87Flags) == 0) {
    whole_ = false;
    if (sse_ != kSseDefault) _mm_setcsr(kSseDefault);
    return;
  }
#endif
  fegetenv(&saved_);
  fesetenv(FE_DFL_ENV);
}

FixedFloatEnvironment::~FixedFloatEnvironment() {
#if defined(__x86_64__)
  if (!whole_) {
    const uint16_t control = x87_control();
    if (control != kX87Default) load_x87_control(static_cast<uint16_t>((control & ~kX87Loaded) | kX87Default));
    if ((x87_status() & kX87Flags) != 0) __asm__ volatile("fnclex");
    _mm_setcsr(sse_);
    return;
  }
#endif
  fesetenv(&saved_);
}

}  // namespace base
