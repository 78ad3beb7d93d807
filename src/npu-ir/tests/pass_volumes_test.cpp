/*
 * Checks the products of a pass's axis sizes, where stride 0 marks a reduce axis, and the error
 * returned when a product needs more than 64 bits.
 */
#include "npu-ir/ve_pass/pass_volumes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "base/debug.h"

namespace npu_ir {
namespace {

using npu_ir_common::StridedAxis;

// Pairs the lists by index, so strides must be at least as long as sizes.
std::vector<StridedAxis> axes(std::vector<uint64_t> sizes, std::vector<int64_t> strides) {
  std::vector<StridedAxis> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) out.push_back(StridedAxis{{}, sizes[i], strides[i]});
  return out;
}

TEST(PassVolumes, ProductsOfNonReduceAndReduceAxes) {
  const struct {
    std::vector<StridedAxis> axes;
    // Multiplies the axes of non-zero stride that come after the first zero stride: sizes 4, 2, 3,
    // 5 with strides 8, 0, 1, 0 give 3, as the 4 stands before it. Without a zero stride the
    // result is 1.
    uint64_t non_reduce_before_pop;
    uint64_t reduce;
  } cases[] = {
      {axes({4, 2, 8, 3}, {0, 5, 0, 1}), 6, 32},
      {axes({2, 3, 4}, {1, 2, 3}), 1, 1},
      {axes({6, 5}, {2, 0}), 1, 5},
      {axes({4, 2, 3, 5}, {8, 0, 1, 0}), 3, 10},
      {{}, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(non_reduce_volume_before_pop(c.axes).value(), c.non_reduce_before_pop);
    EXPECT_EQ(reduce_volume(c.axes).value(), c.reduce);
  }
}

TEST(PassVolumes, ProductsBeyondSixtyFourBitsAreErrors) {
  const uint64_t big = uint64_t{1} << 33;
  EXPECT_EQ(reduce_volume(axes({big, big}, {0, 0})).error().message(), "the volume of the pass's axes exceeds 64 bits");
  EXPECT_FALSE(non_reduce_volume_before_pop(axes({1, big, big}, {0, 1, 1})).has_value());
  // Both axes of 2^33 stand before the zero stride and are not multiplied, so their product of
  // 2^66 causes no error.
  EXPECT_EQ(non_reduce_volume_before_pop(axes({big, big, 2}, {1, 1, 0})).value(), 1U);
}

}  // namespace
}  // namespace npu_ir
