// Reading the records of the LLM artifact schema from parsed JSON and writing them back as
// compact JSON, by the schema's one rule set (not the IR readers' of base/json_read.h):
//
//   records      an object, its members walked in byte-wise key order: a key that names a
//                field is read at once and the first failure ends the read, other keys are
//                skipped, then the first required field never seen is "missing field `f`";
//                or an array of exactly one element per field in declaration order
//   optional     `null` gives nothing; an optional field may be absent
//   enumerations the spelling as a string, or an object of one entry {spelling: null}
//   lists, maps  arrays; objects keyed by string (unordered, their table's order written)
//   JSON values  kept as parsed (shared), written with keys in byte-wise order
//
// A read error carries one message ("invalid type: integer `7`, expected a string"); the
// writer's layout has no space or line break, every field in declaration order, nothing left
// out (`null` for nothing). Writing fails only for a path that is not valid UTF-8.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "llm-common/artifact.h"

namespace base::json {
class Document;
class Value;
}  // namespace base::json

namespace llm_common {

struct ArtifactReadError {
  std::string message;
};

struct ArtifactWriteError {
  std::string message;
};

// `value` lies in `document`, which JSON-value fields keep alive.
template <class T>
base::Result<T, ArtifactReadError> read_artifact_json(const std::shared_ptr<const base::json::Document>& document,
                                                      const base::json::Value& value);

// Appends the record's compact text; after a failure the text is partial.
template <class T>
base::Result<void, ArtifactWriteError> write_artifact_json(std::string& out, const T& value);

// The types read and written here, each instantiated once in artifact_json.cpp.
// clang-format off
#define VL_ARTIFACT_JSON_TYPES(X) \
  X(ArtifactDeser) \
  X(ArtifactMetadata) \
  X(SchemaVersion) \
  X(ModelArtifactDeser) \
  X(ModelMetadata) \
  X(GeneratorConfig) \
  X(Bucket) \
  X(PagedAttentionConfig) \
  X(KvCacheSharingAcrossBeamsConfig) \
  X(LLMConfig) \
  X(OptimizationConfig) \
  X(QuantizationConfig) \
  X(ParallelConfig) \
  X(ModelRewritingConfig) \
  X(PipelineDeser) \
  X(TensorInfoDeser) \
  X(ParamValueDeser) \
  X(ParamFileInfoDeser) \
  X(PipelineMetadata) \
  X(SuperTaskDeser) \
  X(Metadata) \
  X(MetadataTensors) \
  X(MetadataTensorSlices) \
  X(TensorMetadata) \
  X(TensorSliceMetadata) \
  X(SharedJson)
// clang-format on

#define VL_ARTIFACT_JSON_EXTERN_(T)                                                  \
  extern template base::Result<T, ArtifactReadError> read_artifact_json<T>(          \
      const std::shared_ptr<const base::json::Document>&, const base::json::Value&); \
  extern template base::Result<void, ArtifactWriteError> write_artifact_json<T>(std::string&, const T&);
VL_ARTIFACT_JSON_TYPES(VL_ARTIFACT_JSON_EXTERN_)
#undef VL_ARTIFACT_JSON_EXTERN_

}  // namespace llm_common
