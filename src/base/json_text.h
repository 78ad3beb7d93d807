// JSON strings written by hand (exporters, the artifact writer) with the standard escapes, and
// texts from the system that must be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text between double quotes: the quote, the backslash and control characters escaped
// (\b \f \n \r \t, others as \u00xx), everything else as UTF-8; a byte sequence that is not
// UTF-8 becomes U+FFFD, so that the document stays valid.
void append_json_string(std::string& out, std::string_view text);

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace base
