/*
 * Checks how a Report renders as context is wrapped around it: the short form shows only the
 * outermost message, the long form adds the causes and the location. It also covers how Result
 * works with reports, through with_context and through the panic of an unwrapped error.
 */
#include "base/report.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Builds the expected ending from the report's own location, so that the tests hold no line
// numbers that an edit would make wrong.
std::string location_line(const Report& report) {
  return fmt::format("\n\nLocation:\n    {}:{}:{}", report.location().file_name(), report.location().line(),
                     report.location().column());
}

TEST(Report, DisplayIsTheMessage) {
  const Report report = Report("disk full").context("cannot save");
  EXPECT_EQ(fmt::format("{}", report), "cannot save");
}

TEST(Report, LongFormListsTheCausesThenTheLocation) {
  const Report plain("no such file");
  EXPECT_EQ(plain.long_form(), "no such file" + location_line(plain));

  const Report one = Report("no such file").context("cannot load config from a file.");
  // A single cause is listed without a number; the chain below has three, which are numbered from
  // 0, the latest context first and the original error last.
  EXPECT_EQ(one.long_form(), "cannot load config from a file.\n\nCaused by:\n    no such file" + location_line(one));

  const Report chain = Report("No such file or directory (os error 2)")
                           .context("cannot load config from a file.")
                           .context("cannot load config by npu id.")
                           .context("'x.yaml' is specified, but failed to load config");
  EXPECT_EQ(chain.long_form(),
            "'x.yaml' is specified, but failed to load config\n\n"
            "Caused by:\n"
            "   0: cannot load config by npu id.\n"
            "   1: cannot load config from a file.\n"
            "   2: No such file or directory (os error 2)" +
                location_line(chain));
  EXPECT_EQ(fmt::format("{:?}", chain), chain.long_form());
}

TEST(Report, MultiLineCausesStayIndented) {
  const Report report = Report("line one\nline two").context("outer");
  // Every line of a cause is indented, not just its first, so the second line cannot be taken for
  // a new section.
  EXPECT_EQ(report.long_form(), "outer\n\nCaused by:\n    line one\n    line two" + location_line(report));
}

TEST(Report, WithContextWrapsAnErrorValue) {
  Result<int, Report> failed = unexpected(Report("inner"));
  auto wrapped = with_context(std::move(failed), "outer");
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message(), "outer");
  // The former message moves down to become the first cause. A result that holds a value passes
  // through unchanged, as the 3 below shows.
  EXPECT_EQ(wrapped.error().causes(), std::vector<std::string>{"inner"});
  EXPECT_EQ(*with_context(Result<int, Report>(3), "unused"), 3);
}

TEST(Report, UnwrapStopShowsTheLongForm) {
  Result<int, Report> failed = unexpected(Report("inner").context("outer"));
  try {
    (void)failed.value();
    // Reached only if value() returned instead of throwing.
    FAIL();
  } catch (const Panic& panic) {
    EXPECT_EQ(panic.message(), "called `Result::unwrap()` on an `Err` value: " + failed.error().long_form());
  }
}

}  // namespace
}  // namespace base
