// Test support: a JSON text read as T by the stored-record readers. A text that does not
// parse gives a Message error that names the parse error.
#pragma once

#include <string_view>

#include "base/json_parse.h"
#include "base/json_read.h"

namespace base::testing {

template <class T>
Result<T, json::ReadError> read_json_text(std::string_view text) {
  Result<json::Document, json::ParseError> document = json::parse(text);
  if (!document) return unexpected(json::ReadError::message("unparsed: " + to_string(document.error())));
  return json::read<T>(document->root());
}

}  // namespace base::testing
