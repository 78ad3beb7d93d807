// Texts from outside written into line-oriented output (the text log, printed tables): their
// control characters escaped, so that a line break or a terminal sequence in a name keeps the
// line whole and the terminal as it was.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Whether the text holds a control character: C0 (U+0000 to U+001F), DEL, or C1 (U+0080 to
// U+009F, as UTF-8).
bool has_control_character(std::string_view text);

// The text with each control character escaped as "\t", "\r", "\n", "\0" or "\u{hex}"; every
// other byte as it is.
void append_control_escaped(std::string& out, std::string_view text);
std::string control_escaped(std::string_view text);

}  // namespace base
