// The executor's calculations keep subnormal values and round to nearest whatever the caller's
// thread has set, on the calling thread and on the worker threads of its parallel loops.
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "executor_test_support.h"
#include "npu-executor-common/executor/float_environment.h"
#include "npu-executor-common/executor/operator_calculate.h"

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

}  // namespace
}  // namespace npu_executor_common
