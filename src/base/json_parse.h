// Parsing JSON text (RFC 8259) into a value tree.
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_value.h"
#include "base/reflect.h"
#include "base/result.h"

namespace base::json {

// Arrays and objects nest at most this deep, counting the root; deeper text fails with
// "recursion limit exceeded" and never exhausts the stack.
inline constexpr std::size_t kMaxNestingDepth = 127;

enum class ParseErrorKind : std::uint8_t {
  EofWhileParsingValue,
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  ExpectedValue,
  ExpectedIdent,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  KeyMustBeString,
  TrailingComma,
  TrailingCharacters,
  InvalidNumber,
  NumberOutOfRange,
  InvalidEscape,
  InvalidUnicodeCodePoint,
  LoneLeadingSurrogateInHexEscape,
  ControlCharacterInString,
  RecursionLimitExceeded,
};
VL_ENUM(ParseErrorKind, EofWhileParsingValue, EofWhileParsingList, EofWhileParsingObject, EofWhileParsingString,
        ExpectedValue, ExpectedIdent, ExpectedColon, ExpectedListCommaOrEnd, ExpectedObjectCommaOrEnd, KeyMustBeString,
        TrailingComma, TrailingCharacters, InvalidNumber, NumberOutOfRange, InvalidEscape, InvalidUnicodeCodePoint,
        LoneLeadingSurrogateInHexEscape, ControlCharacterInString, RecursionLimitExceeded)

// The message of a parse error, from the table of messages in json_parse.cpp.
std::string_view message(ParseErrorKind kind);

// Where the text went wrong: the byte offset, and the line and column (both from 1; the
// column counts bytes) of the offending byte, or of the end of the text.
struct ParseError {
  ParseErrorKind kind;
  std::size_t offset;
  std::size_t line;
  std::size_t column;

  bool operator==(const ParseError&) const = default;
};
VL_RECORD(ParseError, "ParseError", kind, offset, line, column)

// "<message> at line <line> column <column>".
fmt::appender format_display(fmt::appender out, const ParseError& error);
std::string to_string(const ParseError& error);

// The one value of the text, with only whitespace around it.
Result<Document, ParseError> parse(std::string_view text);

}  // namespace base::json
