// Quoted texts and characters of diagnostic renderings.
#include <array>
#include <fmt/format.h>

#include "base/debug_writer.h"

namespace base {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

bool in_ranges(char32_t c, const auto& ranges) {
  for (const CodePointRange& r : ranges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// Characters that are not printable: controls, and the invisible format, separator and
// special characters.
constexpr std::array<CodePointRange, 12> kNotPrintable{{
    {0x00, 0x1F},     {0x7F, 0x9F},     {0xAD, 0xAD},     {0x600, 0x605},
    {0x61C, 0x61C},   {0x180E, 0x180E}, {0x200B, 0x200F}, {0x2028, 0x202E},
    {0x2060, 0x206F}, {0xD800, 0xDFFF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
}};

// Combining (grapheme-extending) characters, escaped when they would start the text.
constexpr std::array<CodePointRange, 8> kGraphemeExtend{{
    {0x300, 0x36F},   {0x483, 0x489},   {0x591, 0x5BD},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200C, 0x200C}, {0x20D0, 0x20FF}, {0xFE20, 0xFE2F},
}};

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence; an invalid one yields the replacement character and one byte.
char32_t decode_utf8(std::string_view text, size_t& length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  length = 1;
  if (lead < 0x80) return lead;
  int extra = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
  if (lead >= 0xF5) extra = -1;
  if (extra < 0 || text.size() <= static_cast<size_t>(extra)) return kReplacement;
  char32_t c = lead & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kReplacement;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  if (c < kMinimum[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
  length = static_cast<size_t>(extra) + 1;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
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

// Appends one character with the escapes of a quoted text (quote '"') or character ('\'').
void append_escaped(std::string& out, char32_t c, char quote, bool first) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (in_ranges(c, kNotPrintable) || (first && in_ranges(c, kGraphemeExtend))) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

bool write_quoted_text(DebugWriter& writer, std::string_view utf8) {
  std::string out = "\"";
  out.reserve(utf8.size() + 2);
  for (size_t i = 0; i < utf8.size();) {
    size_t length = 0;
    const char32_t c = decode_utf8(utf8.substr(i), length);
    append_escaped(out, c, '"', i == 0);
    i += length;
  }
  out += '"';
  return writer.write(out);
}

bool write_quoted_char(DebugWriter& writer, char32_t code_point) {
  std::string out = "'";
  append_escaped(out, code_point, '\'', true);
  out += '\'';
  return writer.write(out);
}

}  // namespace base
