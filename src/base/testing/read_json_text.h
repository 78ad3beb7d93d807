// Test support: a JSON text read as T by the stored-record readers. A text that does not
// parse gives a Message error that names the parse error.
#pragma once

#include <string_view>
#include <utility>

#include "base/json_parse.h"
#include "base/json_read.h"

namespace base::testing {

template <class T>
Result<T, json::ReadError> read_json_text(std::string_view text) {
  Result<json::Document, json::ParseError> document = json::parse(text);
  if (!document) return unexpected(json::ReadError::message("unparsed: " + to_string(document.error())));
  return json::read<T>(document->root());
}

// The error of a text that must not read as T; a text that reads gives the Message "read
// without error", which no expected error equals.
template <class T>
json::ReadError read_json_text_error(std::string_view text) {
  Result<T, json::ReadError> result = read_json_text<T>(text);
  if (result) return json::ReadError::message("read without error");
  return std::move(result).error();
}

}  // namespace base::testing
