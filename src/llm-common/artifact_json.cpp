/*
 * Puts the typed reader and writer templates on top of the rule functions, turning a failure
 * message or a false into the error record of each direction. The bodies stay in this unit, and
 * the header's type list is expanded at the end to instantiate them.
 */
#include "llm-common/artifact_json.h"

#include "llm-common/internal/artifact_rules.h"

namespace llm_common {

template <class T>
base::Result<T, ArtifactReadError> read_artifact_json(const std::shared_ptr<const base::json::Document>& document,
                                                      const base::json::Value& value) {
  T record{};
  // A set Failure holds the message; the partly filled record is then dropped.
  if (artifact_rules::Failure failure = artifact_rules::read_into(value, record, artifact_rules::Context{document})) {
    return base::unexpected(ArtifactReadError{std::move(*failure)});
  }
  return record;
}

template <class T>
base::Result<void, ArtifactWriteError> write_artifact_json(std::string& out, const T& value) {
  if (!artifact_rules::write_any(out, value)) {
    return base::unexpected(ArtifactWriteError{"path contains invalid UTF-8 characters"});
  }
  return {};
}

#define VL_ARTIFACT_JSON_INSTANTIATE_(T)                                             \
  template base::Result<T, ArtifactReadError> read_artifact_json<T>(                 \
      const std::shared_ptr<const base::json::Document>&, const base::json::Value&); \
  template base::Result<void, ArtifactWriteError> write_artifact_json<T>(std::string&, const T&);
// A type left out of the list has no instance to link against.
VL_ARTIFACT_JSON_TYPES(VL_ARTIFACT_JSON_INSTANTIATE_)
#undef VL_ARTIFACT_JSON_INSTANTIATE_

}  // namespace llm_common
