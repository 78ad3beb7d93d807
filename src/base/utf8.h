// UTF-8 encoding, decoding and validation of texts from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

void append_utf8(std::string& out, char32_t code_point);

// Decodes the sequence at the start of a non-empty text and sets `length` to its bytes. An
// ill-formed sequence (stray continuation byte, overlong form, surrogate, beyond U+10FFFF,
// truncated) decodes as the replacement character with a length of one byte.
char32_t decode_utf8(std::string_view text, std::size_t& length);

// Whether the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace base
