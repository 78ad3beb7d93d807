// The executor's calculations keep subnormal values and round to nearest whatever the caller's
// thread has set, on the calling thread and on the worker threads of its parallel loops.
#include <fenv.h>
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor_test_support.h"
#include "npu-executor-common/internal/float_environment.h"
#include "npu-executor-common/operator/operator_calculate.h"

namespace npu_executor_common {
namespace {

using namespace testing;

constexpr unsigned kFlushToZero = 0x8000;
constexpr unsigned kDenormalsAreZero = 0x0040;
constexpr unsigned kRoundTowardZero = 0x6000;
// The exception flags that arithmetic raises; the rest is the control state.
constexpr unsigned kStatusFlags = 0x003F;

// The caller's thread flushes subnormal values and rounds toward zero while it lives.
class CallerSettings {
 public:
  CallerSettings() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero | kRoundTowardZero); }
  ~CallerSettings() { _mm_setcsr(saved_); }
  CallerSettings(const CallerSettings&) = delete;
  CallerSettings& operator=(const CallerSettings&) = delete;

 private:
  unsigned saved_;
};

TEST(FloatEnvironment, CallerSettingsDoNotReachTheCalculation) {
  volatile float tiny = 1e-20F;
  volatile float third = 1.0F;
  const CallerSettings caller;
  const unsigned callers = _mm_getcsr() & ~kStatusFlags;
  ASSERT_EQ(tiny * tiny, 0.0F);  // the caller's own arithmetic flushes
  // Worker threads started under the caller's settings.
  std::vector<float> warm(4096);
  tbb::parallel_for(size_t{0}, warm.size(), [&](size_t i) { warm[i] = tiny * tiny; });
  with_fixed_float_environment([&] {
    EXPECT_GT(tiny * tiny, 0.0F);
    EXPECT_EQ(std::bit_cast<uint32_t>(third / 3.0F), 0x3EAAAAABu);
    std::vector<float> products(4096);
    tbb::parallel_for(size_t{0}, products.size(), [&](size_t i) { products[i] = tiny * tiny; });
    EXPECT_TRUE(std::ranges::all_of(products, [](float p) { return p > 0.0F; }));
  });
  EXPECT_EQ(_mm_getcsr() & ~kStatusFlags, callers);

  // A kernel through the driver: 1e-20 * 1e-20 is the subnormal 1e-40, not zero.
  TensorLikeMap map;
  map.insert(TensorIndex{1}, f32({2}, {1e-20F, 1e-20F}));
  map.insert(TensorIndex{2}, f32({2}));
  const npu_ir::Operator square{"test/mul",
                                npu_ir::op::Primitive{indices({1, 1}), TensorIndex{2},
                                                      npu_ir_aten::PrimitiveOperator(npu_ir_aten::primitive::Mul{})}};
  const OutputPairs pairs = calculate_multi_output(square, map).value();
  EXPECT_EQ(values_of(pairs[0].second.buffer), (std::vector<float>{1e-40F, 1e-40F}));
}

// The state a calculation can observe or leave behind: the SSE register, the x87 control
// word and the x87 exception flags.
struct FloatState {
  unsigned sse = 0;
  unsigned x87_control = 0;
  unsigned x87_flags = 0;
  friend bool operator==(const FloatState&, const FloatState&) = default;
};

void PrintTo(const FloatState& state, std::ostream* out) {
  *out << std::hex << "sse " << state.sse << ", x87 control " << state.x87_control << ", x87 flags " << state.x87_flags;
}

FloatState float_state() {
  uint16_t control = 0;
  uint16_t status = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  __asm__ volatile("fnstsw %0" : "=m"(status));
  return {_mm_getcsr(), control, status & 0x3Fu};
}

void load_x87_control(uint16_t word) { __asm__ volatile("fldcw %0" : : "m"(word)); }

void raise_x87_inexact() {
  volatile long double third = 1.0L;
  third = third / 3.0L;
}

// The environment inside as the C library's default environment makes it.
FloatState library_default_state() {
  fenv_t saved;
  fegetenv(&saved);
  fesetenv(FE_DFL_ENV);
  const FloatState inside = float_state();
  fesetenv(&saved);
  return inside;
}

TEST(FloatEnvironment, CalculationsSeeTheDefaultEnvironmentAndCallersGetTheirsBack) {
  struct Case {
    std::string caller;
    std::function<void()> set_up;
  };
  const uint16_t x87 = static_cast<uint16_t>(float_state().x87_control);
  const std::vector<Case> cases{
      {"default", [] {}},
      {"SSE flags raised", [] { _mm_setcsr(_mm_getcsr() | kStatusFlags); }},
      {"SSE flush, denormals, toward zero",
       [] { _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero | kRoundTowardZero); }},
      {"SSE division by zero unmasked", [] { _mm_setcsr(_mm_getcsr() & ~(FE_DIVBYZERO << 7)); }},
      {"x87 rounding upward", [&] { load_x87_control(static_cast<uint16_t>((x87 & ~0x0C00) | 0x0800)); }},
      {"x87 single precision", [&] { load_x87_control(static_cast<uint16_t>(x87 & ~0x0300)); }},
      {"x87 flag raised", [] { raise_x87_inexact(); }},
      {"both units downward", [] { fesetround(FE_DOWNWARD); }},
  };
  // What a calculation may do to the environment: nothing, raise flags in both units, or set
  // its own rounding and raise flags.
  const std::vector<std::pair<std::string, std::function<void()>>> bodies{{"quiet", [] {}},
                                                                          {"flags",
                                                                           [] {
                                                                             volatile float third = 1.0F;
                                                                             third = third / 3.0F;
                                                                             raise_x87_inexact();
                                                                           }},
                                                                          {"rounding", [] {
                                                                             fesetround(FE_UPWARD);
                                                                             raise_x87_inexact();
                                                                           }}};
  // Both entries: through the executor's arena, and on the calling thread alone.
  const std::vector<std::pair<std::string, std::function<void(const std::function<void()>&)>>> entries{
      {"arena", [](const std::function<void()>& body) { with_fixed_float_environment(body); }},
      {"serial", [](const std::function<void()>& body) { with_fixed_float_environment_serially(body); }}};
  for (const auto& [entry_name, entry] : entries) {
    for (const Case& each : cases) {
      for (const auto& [body_name, body] : bodies) {
        fenv_t clean;
        fegetenv(&clean);
        each.set_up();
        const FloatState caller = float_state();
        const FloatState expected_inside = library_default_state();
        FloatState inside;
        entry([&] {
          inside = float_state();
          body();
        });
        const FloatState after = float_state();
        fesetenv(&clean);
        EXPECT_EQ(inside, expected_inside) << entry_name << ", " << each.caller << ", " << body_name;
        EXPECT_EQ(after, caller) << entry_name << ", " << each.caller << ", " << body_name;
      }
    }
  }
}

// A serial entry computes on the calling thread; the part of it handed to the arena runs its
// parallel loop on workers under the fixed environment too, and entries inside run straight
// through.
TEST(FloatEnvironment, ASerialEntryHandsItsParallelPartToTheArena) {
  volatile float tiny = 1e-20F;
  const CallerSettings caller;
  const unsigned callers = _mm_getcsr() & ~kStatusFlags;
  std::vector<float> warm(4096);
  tbb::parallel_for(size_t{0}, warm.size(), [&](size_t i) { warm[i] = tiny * tiny; });
  EXPECT_FALSE(float_environment_detail::inside_entry());
  with_fixed_float_environment_serially([&] {
    EXPECT_TRUE(float_environment_detail::inside_entry());
    EXPECT_GT(tiny * tiny, 0.0F);
    std::vector<float> products(4096);
    in_executor_arena([&] {
      tbb::parallel_for(size_t{0}, products.size(), [&](size_t i) { products[i] = tiny * tiny; });
    });
    EXPECT_TRUE(std::ranges::all_of(products, [](float p) { return p > 0.0F; }));
    const float nested = with_fixed_float_environment([&] { return tiny * tiny; });
    EXPECT_GT(nested, 0.0F);
  });
  EXPECT_FALSE(float_environment_detail::inside_entry());
  EXPECT_EQ(_mm_getcsr() & ~kStatusFlags, callers);
}

TEST(FloatEnvironment, ACalculationThatThrowsRestoresTheCallersEnvironment) {
  fenv_t clean;
  fegetenv(&clean);
  _mm_setcsr(_mm_getcsr() | kFlushToZero | FE_INEXACT);
  const FloatState caller = float_state();
  EXPECT_THROW(with_fixed_float_environment([] {
                 raise_x87_inexact();
                 throw std::runtime_error("stop");
               }),
               std::runtime_error);
  EXPECT_EQ(float_state(), caller);
  EXPECT_THROW(with_fixed_float_environment_serially([] {
                 raise_x87_inexact();
                 throw std::runtime_error("stop");
               }),
               std::runtime_error);
  EXPECT_EQ(float_state(), caller);
  EXPECT_FALSE(float_environment_detail::inside_entry());
  fesetenv(&clean);
}

}  // namespace
}  // namespace npu_executor_common
