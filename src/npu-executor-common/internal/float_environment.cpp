#include "npu-executor-common/internal/float_environment.h"

#include <tbb/task_arena.h>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace npu_executor_common {

namespace {

thread_local int t_entry_depth = 0;

// Initialised under the fixed environment: oneTBB captures the floating-point settings of the
// thread that initialises an arena and applies them on every thread for each task of the arena.
tbb::task_arena& executor_arena() {
  static tbb::task_arena arena;
  static const bool initialised = [] {
    const FixedFloatEnvironment fixed;
    arena.initialize();
    return true;
  }();
  (void)initialised;
  return arena;
}

struct EntryDepth {
  EntryDepth() { ++t_entry_depth; }
  ~EntryDepth() { --t_entry_depth; }
  EntryDepth(const EntryDepth&) = delete;
  EntryDepth& operator=(const EntryDepth&) = delete;
};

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

namespace float_environment_detail {

bool inside_entry() noexcept { return t_entry_depth > 0; }

void run_in_entry(base::FunctionRef<void()> body) {
  tbb::task_arena& arena = executor_arena();
  const FixedFloatEnvironment fixed;
  const EntryDepth depth;
  arena.execute([&] { body(); });
}

void run_in_serial_entry(base::FunctionRef<void()> body) {
  const FixedFloatEnvironment fixed;
  const EntryDepth depth;
  body();
}

void run_in_arena(base::FunctionRef<void()> body) {
  executor_arena().execute([&] { body(); });
}

}  // namespace float_environment_detail

}  // namespace npu_executor_common
