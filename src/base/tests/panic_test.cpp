/*
 * Runs a table of calls to the panic functions and checks that each one throws a Panic carrying
 * exactly the expected text.
 */
#include "base/panic.h"

#include <gtest/gtest.h>

#include <functional>

namespace base {
namespace {

TEST(Panic, FatalTexts) {
  const struct {
    // The call is wrapped so that it runs inside the try below, not while the table is being
    // built.
    std::function<void()> stop;
    const char* text;
  } cases[] = {
      {[] { panic(); }, "explicit panic"},
      {[] { panic("boom"); }, "boom"},
      {[] { panic_unwrap_none(); }, "called `Option::unwrap()` on a `None` value"},
      {[] { panic_unwrap_err("Empty"); }, "called `Result::unwrap()` on an `Err` value: Empty"},
      {[] { panic_index_out_of_bounds("3", "TensorIndex(5)"); },
       "index out of bounds: the len is 3 but the index is TensorIndex(5)"},
      {[] { panic_divide_by_zero(); }, "attempt to divide by zero"},
      {[] { panic_remainder_by_zero(); }, "attempt to calculate the remainder with a divisor of zero"},
      {[] { panic_assertion_failed("a < b"); }, "assertion failed: a < b"},
      {[] { panic_assert_eq_failed("1", "2"); }, "assertion `left == right` failed\n  left: 1\n right: 2"},
      {[] { panic_assert_eq_failed("1", "2", "sizes differ"); },
       "assertion `left == right` failed: sizes differ\n  left: 1\n right: 2"},
      {[] { panic_unreachable("bad kind"); }, "internal error: entered unreachable code: bad kind"},
      {[] { panic_unreachable(); }, "internal error: entered unreachable code"},
      {[] { panic_not_implemented("Conv3d"); }, "not implemented: Conv3d"},
      {[] { panic_todo(); }, "not yet implemented"},
      {[] { panic_no_entry_for_key(); }, "no entry found for key"},
      {[] { panic_overflow("add"); }, "attempt to add with overflow"},
  };
  for (const auto& c : cases) {
    try {
      c.stop();
      // Reached only when the call returned normally. ADD_FAILURE records the failure and goes on,
      // so the remaining cases still run.
      ADD_FAILURE() << "no stop for " << c.text;
    } catch (const Panic& p) {
      EXPECT_EQ(p.message(), c.text);
      // what() gives a C string, so EXPECT_STREQ is needed to compare the characters; EXPECT_EQ
      // would compare two pointers.
      EXPECT_STREQ(p.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace base
