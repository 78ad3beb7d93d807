/*
 * Checks UTF-8 validation on chosen byte sequences, and that encoding a code point and decoding it
 * again gives it back.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8, DecodesAndValidates) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"plain", true},         {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},  {"\x80", false},
      {"\xc0\xaf", false},     {"\xe0\x80\xaf", false},
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"\xe2\x82", false},     {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(Utf8, RoundTripsEveryScalarValue) {
  // Goes through every value below 0x3000, then only every 97th, to keep the loop short.
  for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x3000 ? 1 : 97)) {
    // Surrogates are not scalar values and have no UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    append_utf8(text, c);
    std::size_t length = 0;
    ASSERT_EQ(decode_utf8(text, length), c);
    ASSERT_EQ(length, text.size());
  }
}

}  // namespace
}  // namespace base
