// The slice ranges of last-axis padding against a chip of 64 slices, and clipping ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "npu-ir-common/option/clipping.h"
#include "npu-ir-common/option/pad_axis_check.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using tensor_test::outcome;

// The range is half-open: slices(60, 64) covers slices 60 to 63, and equal bounds give a range
// that covers nothing.
PadAxisInfo slices(uint64_t start, uint64_t end) {
  PadAxisInfo info;
  info.slices_to_pad.start = start;
  info.slices_to_pad.end = end;
  return info;
}

TEST(PadAxisInfosCheck, SortsByStartAndReportsTheFirstFailure) {
  const std::string empty = "PadAxisInfos: explicitly specified LastAxisPad should be applied to at least one slice";
  const std::string beyond = "PadAxisInfos: slices_to_pad should not exceed num_slices";
  const std::string overlap = "PadAxisInfos: slices_to_pad should not overlap";
  // The order of the checks decides the expected text. Emptiness comes before the bound, so 70..70
  // is reported as empty although it lies past 64. Ranges are taken by start, not as given: with
  // 5..5 and 0..70, the range from 0 comes first and its end of 70 is the failure reported.
  // Touching ranges such as 0..4 and 4..8 do not overlap.
  const std::vector<std::pair<std::vector<PadAxisInfo>, std::string>> cases = {
      {{}, "ok"},
      {{slices(4, 8), slices(0, 4)}, "ok"},
      {{slices(0, 4), slices(3, 8)}, overlap},
      {{slices(5, 5)}, empty},
      {{slices(70, 70)}, empty},
      {{slices(60, 64)}, "ok"},
      {{slices(60, 65)}, beyond},
      {{slices(2, 2), slices(0, 1)}, empty},
      {{slices(5, 5), slices(0, 70)}, beyond},
  };
  for (const auto& [infos, expected] : cases) {
    EXPECT_EQ(outcome(validate_pad_axis_infos(infos, 64)), expected) << infos.size();
  }
}

// One finite bound is enough to make a clipping count as bounded. Whole bounds print without a
// fraction, so 6.0 gives 6.
TEST(ClippingRange, BoundlessAndText) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE((Clipping{-kInf, kInf}).is_boundless());
  EXPECT_FALSE((Clipping{-kInf, 6.0}).is_boundless());
  EXPECT_EQ(fmt::format("{}", Clipping{-kInf, kInf}), "(Min: -inf, Max: inf)");
  EXPECT_EQ(fmt::format("{}", Clipping{-1.5, 6.0}), "(Min: -1.5, Max: 6)");
}

}  // namespace
}  // namespace npu_ir_common
