// Quoted texts and characters of diagnostic renderings.
#include <fmt/format.h>

#include "base/debug_writer.h"
#include "base/unicode_escape.h"
#include "base/utf8.h"

namespace base {

namespace {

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
  } else if (!is_printable(c) || (first && is_grapheme_extend(c))) {
    // Values beyond U+10FFFF are escaped too: never invalid UTF-8.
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
  // A plain char is a byte: where char is signed, the bytes from 0x80 on arrive widened with
  // their sign (0xffffff80 and above, which is no code point), and the byte is what was meant.
  constexpr char32_t kFirstWidenedByte = 0xffffff80;
  if (code_point >= kFirstWidenedByte) code_point &= 0xff;
  std::string out = "'";
  append_escaped(out, code_point, '\'', true);
  out += '\'';
  return writer.write(out);
}

}  // namespace base
