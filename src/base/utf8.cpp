/*
 * Converts between code points and UTF-8 bytes. The decoder returns a code point together with the
 * number of bytes it took, so a caller walks a text by dropping that many bytes and decoding
 * again. The validator is such a loop, and it needs the length to tell an encoded U+FFFD, three
 * bytes long, from an error.
 */
#include "base/utf8.h"

namespace base {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // The lead byte takes the bits above the low six: U+00E9 gives 0xC3, then 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t decode_utf8(std::string_view text, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // Set before any check, so that each early return below already reports one byte.
  length = 1;
  if (lead < 0x80) return lead;
  // Bounds of the second byte exclude overlong forms, surrogates and code points above U+10FFFF.
  std::size_t extra = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kReplacementCharacter;
  }
  // The size is tested first, which keeps byte(1) and the loop's reads inside the text.
  if (text.size() <= extra || byte(1) < low || byte(1) > high) return kReplacementCharacter;
  // Keeps the lead's payload bits: five, four or three for one, two or three further bytes.
  char32_t c = lead & (0x3F >> extra);
  for (std::size_t i = 1; i <= extra; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kReplacementCharacter;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  length = extra + 1;
  return c;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = 0;
    // Only an ill-formed sequence decodes to the replacement character in one byte.
    if (decode_utf8(text, length) == kReplacementCharacter && length == 1) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace base
