/*
 * Checks that sequencer_limits turns up to eight sizes into eight limits in reverse order, with
 * unused places set to 1, and that it refuses too many or too large sizes with the expected
 * message and causes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "npu-config/sequencer_limits.h"

namespace npu_config {
namespace {

TEST(SequencerLimits, Built) {
  // {2, 3, 4} becomes 4, 3, 2 and then five ones. A size of 0 is kept as it is, and 65535 is the
  // largest accepted.
  const struct {
    std::vector<uint64_t> sizes;
    SequencerLimits limits;
  } cases[] = {
      {{}, {1, 1, 1, 1, 1, 1, 1, 1}},
      {{2, 3, 4}, {4, 3, 2, 1, 1, 1, 1, 1}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {{65535, 0}, {0, 65535, 1, 1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    const auto limits = sequencer_limits(c.sizes);
    ASSERT_TRUE(limits.has_value()) << limits.error().long_form();
    EXPECT_EQ(*limits, c.limits);
  }
}

TEST(SequencerLimits, Failures) {
  // The number of sizes is checked before their values: nine sizes ending in 70000 report the
  // count.
  const struct {
    std::vector<uint64_t> sizes;
    std::string message;
    std::vector<std::string> causes;
  } cases[] = {
      {{1, 1, 1, 1, 1, 1, 1, 1, 1}, "insufficient sequencer entries: required 9", {}},
      {{1, 1, 1, 1, 1, 1, 1, 1, 70000}, "insufficient sequencer entries: required 9", {}},
      {{65536}, "65536 is too large for Limit", {"out of range integral type conversion attempted"}},
      // After the reversal the size nearer the end of the input comes first.
      {{70000, 2, 80000}, "80000 is too large for Limit", {"out of range integral type conversion attempted"}},
  };
  for (const auto& c : cases) {
    const auto limits = sequencer_limits(c.sizes);
    ASSERT_FALSE(limits.has_value());
    EXPECT_EQ(limits.error().message(), c.message);
    EXPECT_EQ(limits.error().causes(), c.causes);
  }
}

}  // namespace
}  // namespace npu_config
