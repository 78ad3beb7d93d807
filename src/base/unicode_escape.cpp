/*
 * Tells whether a code point is printable or extends a grapheme, by binary search in sorted range
 * tables whose order is checked at compile time.
 */
#include "base/unicode_escape.h"

#include <algorithm>
#include <iterator>

namespace base {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "base/unicode_escape_tables.inc"

template <std::size_t N>
bool in_ranges(char32_t c, const CodePointRange (&ranges)[N]) {
  // Finds the first range that starts after c; only the one before it can hold c. With 10-20 and
  // 30-40, 25 lands on 10-20 and fails as 25 > 20.
  const auto* after = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                       [](char32_t x, const CodePointRange& r) { return x < r.first; });
  return after != std::begin(ranges) && c <= std::prev(after)->last;
}

constexpr bool sorted_and_apart(const auto& ranges) {
  for (std::size_t i = 0; i < std::size(ranges); ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    // Touching ranges are refused too: 5-9 followed by 10-12 must be written as 5-12.
    if (i > 0 && ranges[i - 1].last + 1 >= ranges[i].first) return false;
  }
  return true;
}
static_assert(sorted_and_apart(kNotPrintable) && sorted_and_apart(kGraphemeExtend));

constexpr char32_t kLastCodePoint = 0x10FFFF;

}  // namespace

// The limit is tested separately because a value found in no range would otherwise count as
// printable.
bool is_printable(char32_t c) { return c <= kLastCodePoint && !in_ranges(c, kNotPrintable); }

bool is_grapheme_extend(char32_t c) { return in_ranges(c, kGraphemeExtend); }

std::string_view unicode_tables_version() { return kUnicodeVersion; }

}  // namespace base
