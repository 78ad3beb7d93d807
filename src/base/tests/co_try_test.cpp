// VL_CO_TRY in coroutines: the value goes on, an error ends the coroutine at once, converted to
// its error type where that type is made from it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "base/result.h"

namespace base::async {
namespace {

Result<std::unique_ptr<int>, std::string> boxed_digit(std::string_view text) {
  if (text.size() != 1) return unexpected(std::string("not one digit: ") + std::string(text));
  return std::make_unique<int>(text[0] - '0');
}

Result<void, const char*> check_even(int value) {
  if (value % 2 != 0) return unexpected("odd");
  return {};
}

// Each step leaves its mark, so that a test sees where the coroutine ended.
Task<Result<int, std::string>> doubled_even_digit(std::string_view text, std::vector<std::string>& marks) {
  Result<std::unique_ptr<int>, std::string> parsed = boxed_digit(text);
  const std::unique_ptr<int> digit = VL_CO_TRY(std::move(parsed));
  marks.push_back("parsed");
  VL_CO_TRY(check_even(*digit));
  marks.push_back("checked");
  co_return *digit * 2;
}

Result<std::string, const char*> even_text(int value) {
  VL_TRY(check_even(value));
  return std::to_string(value);
}

// The value taken as an argument, in a coroutine without a value of its own.
Task<Result<void, std::string>> mark_all_even(std::vector<int> values, std::vector<std::string>& marks) {
  for (const int value : values) marks.push_back(VL_CO_TRY(even_text(value)));
  co_return Result<void, std::string>();
}

TEST(CoTry, GivesTheValueOrEndsTheCoroutineWithTheError) {
  struct Case {
    const char* text;
    Result<int, std::string> expected;
    std::vector<std::string> marks;
  };
  const Case cases[] = {
      {"4", 8, {"parsed", "checked"}},
      {"42", unexpected(std::string("not one digit: 42")), {}},
      // The error of a step converted: a const char* becomes the coroutine's std::string.
      {"3", unexpected(std::string("odd")), {"parsed"}},
  };
  Runtime runtime(1);
  for (const Case& c : cases) {
    std::vector<std::string> marks;
    EXPECT_EQ(block_on(runtime, doubled_even_digit(c.text, marks)), c.expected) << c.text;
    EXPECT_EQ(marks, c.marks) << c.text;
  }
  std::vector<std::string> marks;
  EXPECT_EQ(block_on(runtime, mark_all_even({2, 4, 5, 6}, marks)).error(), "odd");
  EXPECT_EQ(marks, (std::vector<std::string>{"2", "4"}));
}

}  // namespace
}  // namespace base::async
