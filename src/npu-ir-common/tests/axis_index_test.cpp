#include "npu-ir-common/axis/axis_index.h"

#include <gtest/gtest.h>

#include "base/debug.h"

namespace npu_ir_common {
namespace {

TEST(AxisIndex, RendersAsATuple) {
  EXPECT_EQ(fmt::format("{:?}", AxisIndex{3}), "AxisIndex(3)");
  EXPECT_LT(AxisIndex{1}, AxisIndex{2});
}

}  // namespace
}  // namespace npu_ir_common
