/*
 * Checks the text forms and order of AxisIndex and its reading from JSON, where the bounds 0 and
 * 255 are accepted and the values just outside them refused.
 */
#include "npu-ir-common/axis/axis_index.h"

#include <gtest/gtest.h>

#include "base/debug.h"
#include "base/testing/read_json_text.h"

namespace npu_ir_common {
namespace {

TEST(AxisIndex, DisplaysItsNumberAndRendersAsATuple) {
  EXPECT_EQ(fmt::format("{}", AxisIndex{3}), "3");
  EXPECT_EQ(fmt::format("{}", AxisIndex{255}), "255");
  EXPECT_EQ(fmt::format("{:?}", AxisIndex{3}), "AxisIndex(3)");
  EXPECT_LT(AxisIndex{1}, AxisIndex{2});
}

// The error tells the cases apart: 256 and -1 are integers out of range, 1.0 is a number but no
// integer, and [1] is not a number at all.
TEST(AxisIndex, ReadsAPlainIntegerOfEightBits) {
  EXPECT_EQ(base::testing::read_json_text<AxisIndex>("255").value(), AxisIndex{255});
  EXPECT_EQ(base::testing::read_json_text<AxisIndex>("0").value(), AxisIndex{0});
  const struct {
    const char* text;
    base::json::ReadError error;
  } failures[] = {
      {"256", base::json::read_error::OutOfRange{}},
      {"-1", base::json::read_error::OutOfRange{}},
      {"1.0", base::json::read_error::NoConversion{}},
      {"[1]", base::json::ReadError::wrong_kind("unsigned integer")},
  };
  for (const auto& f : failures) EXPECT_EQ(base::testing::read_json_text<AxisIndex>(f.text).error(), f.error) << f.text;
}

}  // namespace
}  // namespace npu_ir_common
