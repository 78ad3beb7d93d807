// Reading a schema record from JSON text and writing it back, for the tests' tables.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/json_parse.h"
#include "llm-common/artifact_json.h"

namespace llm_common::testing {

// The record's written text, or "error: " and the read error's message.
template <class T>
std::string read_and_write(std::string_view text) {
  base::Result<base::json::Document, base::json::ParseError> parsed = base::json::parse(text);
  if (!parsed) return "parse error: " + base::json::to_string(parsed.error());
  const auto document = std::make_shared<const base::json::Document>(std::move(*parsed));
  const base::Result<T, ArtifactReadError> record = read_artifact_json<T>(document, document->root());
  if (!record) return "error: " + record.error().message;
  std::string out;
  if (!write_artifact_json(out, *record)) return "write error";
  return out;
}

struct Case {
  std::string_view input;
  std::string_view expected;
};

}  // namespace llm_common::testing
