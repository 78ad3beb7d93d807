#include "base/json_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace base {

namespace {

// Appends the UTF-8 sequence that starts the text, or U+FFFD for a byte that starts none;
// returns the bytes taken.
size_t append_sequence_or_replacement(std::string& out, std::string_view text) {
  size_t length = 0;
  const char32_t code_point = decode_utf8(text, length);
  if (code_point == kReplacementCharacter && length == 1) {
    append_utf8(out, code_point);
  } else {
    out.append(text.substr(0, length));
  }
  return length;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that stand for themselves goes in at once.
    size_t plain = i;
    while (plain < text.size() && static_cast<unsigned char>(text[plain]) >= 0x20 &&
           static_cast<unsigned char>(text[plain]) < 0x80 && text[plain] != '"' && text[plain] != '\\') {
      ++plain;
    }
    out.append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      i += append_sequence_or_replacement(out, text.substr(i));
      continue;
    }
    ++i;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
    }
  }
  out += '"';
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) i += append_sequence_or_replacement(out, bytes.substr(i));
  return out;
}

}  // namespace base
