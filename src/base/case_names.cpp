/*
 * Cuts a name into words and joins them again in the wanted case. Both conversions share one
 * splitter, and the twin name chains them: snake case first, then upper camel case.
 */
#include "base/case_names.h"

#include <cctype>
#include <vector>

namespace base {

namespace {

bool is_lower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }
bool is_upper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The words are views into `name` and must not outlive its text. A run of capitals stays together:
// "Conv2DPad" gives "Conv2" and "DPad", hence "conv2_dpad".
std::vector<std::string_view> split_words(std::string_view name) {
  std::vector<std::string_view> words;
  size_t start = 0;
  const auto flush = [&](size_t end) {
    // Drops the empty words that leading, trailing or doubled underscores would give;
    // to_upper_camel_case relies on this when it reads word[0].
    if (end > start) words.push_back(name.substr(start, end - start));
  };
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '_') {
      flush(i);
      start = i + 1;
    } else if (i > start && is_upper(name[i]) && (is_lower(name[i - 1]) || is_digit(name[i - 1]))) {
      flush(i);
      start = i;
    }
  }
  flush(name.size());
  return words;
}

}  // namespace

std::string to_snake_case(std::string_view name) {
  std::string out;
  for (std::string_view word : split_words(name)) {
    if (!out.empty()) out += '_';
    for (char c : word) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string to_upper_camel_case(std::string_view name) {
  std::string out;
  for (std::string_view word : split_words(name)) {
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    for (char c : word.substr(1)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string twin_record_name(std::string_view declared_name, bool symbolic) {
  const std::string snake = to_snake_case(declared_name);
  return to_upper_camel_case(symbolic ? "sym_" + snake : snake);
}

}  // namespace base
