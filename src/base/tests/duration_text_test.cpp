/*
 * Pins the debug text of durations with one table of inputs and texts: the largest fitting unit up
 * to seconds, and the rest as an exact decimal fraction.
 */
#include "base/duration_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

namespace base {
namespace {

using std::chrono::nanoseconds;

TEST(DurationText, LargestUnitWithExactRest) {
  const struct {
    nanoseconds duration;
    std::string_view text;
  } cases[] = {
      {nanoseconds(0), "0ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1'000), "1\u00b5s"},
      {nanoseconds(1'234), "1.234\u00b5s"},
      {nanoseconds(250'000'000), "250ms"},
      {nanoseconds(1'000'500), "1.0005ms"},
      {nanoseconds(1'500'000'000), "1.5s"},
      {nanoseconds(2'000'000'000), "2s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {std::chrono::hours(1), "3600s"},
      {nanoseconds(-5), "0ns"},
  };
  // Streaming the count names the failing row; 1'000'500 ns, for example, must give 1.0005ms.
  for (const auto& c : cases) EXPECT_EQ(duration_debug_text(c.duration), c.text) << c.duration.count();
}

}  // namespace
}  // namespace base
