// An LLM artifact's JSON text in normal form: parsed, read whole as an `ArtifactDeser` and
// written back compact, so that spaces, unknown keys and repeated keys are gone, records given
// as arrays become objects, absent optional fields are `null`, and the result reads back to
// itself. The three failures each have one fixed message; the cause is not kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace llm_common {

enum class ArtifactDeserFailure : std::uint8_t { NotJson, InvalidArtifact, NotWritable };

// "String is not in json format`", "Invalid artifact data is encountered for
// `ArtifactDeser`", "Failed to serialize artifact into string".
std::string_view message(ArtifactDeserFailure failure);

base::Result<std::string, ArtifactDeserFailure> artifact_deser_data(std::string_view text);

}  // namespace llm_common
