/*
 * Multiplies a [2, 3] tensor of int32 accumulators by double multipliers broadcast against it from
 * the last axis, and expects a panic when the two shapes cannot be lined up.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/panic.h"
#include "base/testing/panic_message.h"
#include "kernel_tensors.h"
#include "npu-executor-common/primitive/requantize_broadcast.h"

namespace npu_executor_common {
namespace {

using testing::array;
using testing::elements_of;

TEST(RequantizeBroadcast, MultipliersSpreadFromTheLastAxis) {
  const auto accumulators = [] { return array<int32_t>({2, 3}, {10, 20, 30, 40, 50, 60}); };
  EXPECT_EQ(elements_of(requantize_broadcast(accumulators(), array<double>({3}, {1, 0.5, 0}))),
            (std::vector<int32_t>{10, 10, 0, 40, 25, 0}));
  EXPECT_EQ(elements_of(requantize_broadcast(accumulators(), array<double>({2, 1}, {2, 0.1}))),
            (std::vector<int32_t>{20, 40, 60, 4, 5, 6}));
  EXPECT_EQ(elements_of(requantize_broadcast(accumulators(), array<double>({1}, {0.5}))),
            (std::vector<int32_t>{5, 10, 15, 20, 25, 30}));
  // Shapes line up from the right, so the 2 multipliers meet the axis of size 3 and are refused,
  // although the first axis has size 2.
  EXPECT_EQ(base::testing::panic_message([&] { requantize_broadcast(accumulators(), array<double>({2}, {1, 1})); }),
            "multipliers cannot be broadcast to the accumulators: shape [2] cannot be broadcast to [2, 3]");
}

}  // namespace
}  // namespace npu_executor_common
