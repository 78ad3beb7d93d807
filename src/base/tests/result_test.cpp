#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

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

// A result is as cheap as its two types allow: trivial where both are, not copyable where one
// is not, and its moves do not throw where theirs do not.
static_assert(std::is_trivially_copyable_v<Result<int, ParseError>>);
static_assert(std::is_trivially_destructible_v<Result<int, ParseError>>);
static_assert(!std::is_trivially_copyable_v<Result<std::string, ParseError>>);
static_assert(!std::is_copy_constructible_v<Result<std::unique_ptr<int>, ParseError>>);
static_assert(std::is_move_constructible_v<Result<std::unique_ptr<int>, ParseError>>);
static_assert(std::is_nothrow_move_constructible_v<Result<std::string, std::vector<int>>>);
static_assert(std::is_nothrow_move_assignable_v<Result<std::string, std::vector<int>>>);

// Usable in constant expressions, switching between value and error.
constexpr int switched_error() {
  Result<int, int> result = 3;
  result = Result<int, int>(unexpected(4));
  return result.has_value() ? -1 : result.error();
}
static_assert(switched_error() == 4);

// Assignments between the two alternatives of types that own memory: each switch destroys the
// old alternative and builds the new one (the sanitizers see a leak or a double free).
TEST(Result, AssignmentsSwitchBetweenValueAndError) {
  using Owned = Result<std::string, std::vector<std::string>>;
  const std::string long_text(100, 'v');
  Owned value = long_text;
  const Owned error = unexpected(std::vector<std::string>{long_text, "e"});

  Owned copy = value;
  copy = error;  // value to error, by copy
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().size(), 2u);
  copy = value;  // error to value, by copy
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, long_text);
  copy = Owned(unexpected(std::vector<std::string>{"moved"}));  // value to error, by move
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error(), std::vector<std::string>{"moved"});
  copy = Owned(std::string(long_text));  // error to value, by move
  EXPECT_EQ(copy.value(), long_text);
  Owned& same = copy;
  copy = same;  // onto itself
  EXPECT_EQ(copy.value(), long_text);

  Owned moved = std::move(copy);
  EXPECT_EQ(*moved, long_text);
  Result<std::unique_ptr<int>, ParseError> unique = std::make_unique<int>(7);
  Result<std::unique_ptr<int>, ParseError> taken = std::move(unique);
  EXPECT_EQ(**taken, 7);
}

TEST(Result, EqualWhenBothHoldEqualValuesOrEqualErrors) {
  using R = Result<std::string, ParseError>;
  EXPECT_EQ(R("a"), R("a"));
  EXPECT_NE(R("a"), R("b"));
  EXPECT_EQ(R(unexpected(ParseError::Empty)), R(unexpected(ParseError::Empty)));
  EXPECT_NE(R(unexpected(ParseError::Empty)), R(unexpected(ParseError::TooLong)));
  EXPECT_NE(R("a"), R(unexpected(ParseError::Empty)));
}

}  // namespace
}  // namespace base
