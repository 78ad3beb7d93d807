/*
 * Finds control characters in UTF-8 text and rewrites them as visible escapes. The test and the
 * escaping share one classifier, so they agree on what counts as a control character.
 */
#include "base/control_escape.h"

#include <fmt/format.h>

#include <iterator>

namespace base {

namespace {

// The length of the control character that starts at `i`, or 0.
size_t control_length(std::string_view text, size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x20 || byte == 0x7f) return 1;
  // U+0080 to U+009F are encoded as 0xc2 and a byte from 0x80 to 0x9f. A 0xc2 that ends the text
  // counts as plain.
  if (byte == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next < 0xa0) return 2;
  }
  return 0;
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (control_length(text, i) != 0) return true;
  }
  return false;
}

void append_control_escaped(std::string& out, std::string_view text) {
  size_t plain = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t length = control_length(text, i);
    if (length == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(plain, i - plain));
    const auto code = static_cast<unsigned char>(text[i + length - 1]);
    switch (code) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
    }
    i += length;
    plain = i;
  }
  out.append(text.substr(plain));
}

std::string control_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_control_escaped(out, text);
  return out;
}

}  // namespace base
