#include "base/result.h"

#include <gtest/gtest.h>

#include <string>

#include "base/report.h"

namespace base {
namespace {

enum class ParseError { Empty, TooLong };
VL_ENUM(ParseError, Empty, TooLong)

Result<int, ParseError> parse_digit(std::string_view text) {
  if (text.empty()) return unexpected(ParseError::Empty);
  if (text.size() > 1) return unexpected(ParseError::TooLong);
  return text[0] - '0';
}

Result<int, ParseError> sum_of_digits(std::string_view a, std::string_view b) {
  const int x = VL_TRY(parse_digit(a));
  const int y = VL_TRY(parse_digit(b));
  return x + y;
}

Result<void, Report> check_positive(int value) {
  VL_ENSURE(value > 0, "value > 0");
  return {};
}

Result<void, ParseError> check_digit(std::string_view text) {
  VL_TRY(parse_digit(text));
  return {};
}

Result<int, ParseError> checked_then_parsed(std::string_view text) {
  VL_TRY(check_digit(text));
  return VL_TRY(parse_digit(text)) * 10;
}

TEST(Result, PropagatesTheFirstErrorAndKeepsValues) {
  EXPECT_EQ(sum_of_digits("3", "4").value(), 7);
  EXPECT_EQ(sum_of_digits("", "44").error(), ParseError::Empty);
  EXPECT_EQ(sum_of_digits("1", "44").error(), ParseError::TooLong);
  EXPECT_EQ(parse_digit("").value_or(-1), -1);
  // A Result without a value propagates its error the same way.
  EXPECT_EQ(checked_then_parsed("7").value(), 70);
  EXPECT_EQ(checked_then_parsed("77").error(), ParseError::TooLong);
}

TEST(Result, MonadicOperations) {
  auto doubled = parse_digit("4").transform([](int v) { return v * 2; });
  EXPECT_EQ(*doubled, 8);
  auto chained = parse_digit("4").and_then([](int v) -> Result<int, ParseError> {
    if (v > 3) return unexpected(ParseError::TooLong);
    return v;
  });
  EXPECT_EQ(chained.error(), ParseError::TooLong);
  auto described = parse_digit("").transform_error([](ParseError) { return std::string("empty"); });
  EXPECT_EQ(described.error(), "empty");
  auto recovered = parse_digit("").or_else([](ParseError) -> Result<int, ParseError> { return 0; });
  EXPECT_EQ(*recovered, 0);
}

TEST(Result, UnwrappingAnErrorStopsWithItsRendering) {
  try {
    (void)parse_digit("").value();
    FAIL();
  } catch (const Panic& panic) {
    EXPECT_STREQ(panic.what(), "called `Result::unwrap()` on an `Err` value: Empty");
  }
}

TEST(Result, EnsureGivesTheConditionText) {
  EXPECT_TRUE(check_positive(1).has_value());
  const auto failed = check_positive(0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Condition failed: `value > 0`");
}

}  // namespace
}  // namespace base
