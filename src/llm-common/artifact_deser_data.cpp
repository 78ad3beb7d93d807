#include "llm-common/artifact_deser_data.h"

#include "base/json_parse.h"
#include "llm-common/artifact.h"
#include "llm-common/internal/artifact_normal_form.h"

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
  // What writing the record read from the document gives, without the record being built. A
  // document read from text can always be written, so NotWritable does not arise here.
  std::string out;
  out.reserve(128);
  if (!artifact_rules::append_normal_form<ArtifactDeser>(parsed->root(), out)) {
    return base::unexpected(ArtifactDeserFailure::InvalidArtifact);
  }
  return out;
}

}  // namespace llm_common
