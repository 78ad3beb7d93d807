// Quoted texts and characters of diagnostic renderings.
#include <array>
#include <fmt/format.h>

#include "base/debug_writer.h"
#include "base/utf8.h"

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
