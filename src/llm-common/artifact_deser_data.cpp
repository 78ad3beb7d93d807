#include "llm-common/artifact_deser_data.h"

#include <memory>

#include "base/json_parse.h"
#include "llm-common/artifact_json.h"

namespace llm_common {

std::string_view message(ArtifactDeserFailure failure) {
  switch (failure) {
    case ArtifactDeserFailure::NotJson: return "String is not in json format`";
    case ArtifactDeserFailure::InvalidArtifact: return "Invalid artifact data is encountered for `ArtifactDeser`";
    case ArtifactDeserFailure::NotWritable: return "Failed to serialize artifact into string";
  }
  return "";
}

base::Result<std::string, ArtifactDeserFailure> artifact_deser_data(std::string_view text) {
  base::Result<base::json::Document, base::json::ParseError> parsed = base::json::parse(text);
  if (!parsed) return base::unexpected(ArtifactDeserFailure::NotJson);
  const auto document = std::make_shared<const base::json::Document>(std::move(*parsed));
  const base::Result<ArtifactDeser, ArtifactReadError> artifact =
      read_artifact_json<ArtifactDeser>(document, document->root());
  if (!artifact) return base::unexpected(ArtifactDeserFailure::InvalidArtifact);
  std::string out;
  out.reserve(128);
  if (!write_artifact_json(out, *artifact)) return base::unexpected(ArtifactDeserFailure::NotWritable);
  return out;
}

}  // namespace llm_common
