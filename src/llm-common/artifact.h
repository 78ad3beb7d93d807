// The LLM artifact document: the identity of a compiled model, the versions of the tools that
// made it, the model itself, optionally the draft model of speculative decoding, and the
// version of the document's schema. No version is checked against a supported one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/reflect.h"
#include "llm-common/generator_config.h"
#include "llm-common/model_config.h"
#include "llm-common/pipeline.h"
#include "llm-common/shared_json.h"

namespace llm_common {

struct ArtifactMetadata {
  std::string artifact_id;
  std::string name;
  std::int64_t timestamp = 0;
  std::string velmora_llm_version;
  std::string velmora_compiler_version;
};
VL_RECORD(ArtifactMetadata, "ArtifactMetadata", artifact_id, name, timestamp, velmora_llm_version,
          velmora_compiler_version)

struct SchemaVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
};
VL_RECORD(SchemaVersion, "SchemaVersion", major, minor)

struct ModelMetadata {
  std::string pretrained_id;
  std::optional<std::string> task_type;
  LLMConfig llm_config;
  SharedJson hf_configs;
  std::optional<std::filesystem::path> model_weight_path;
  std::optional<bool> trust_remote_code;
  std::optional<bool> allow_bfloat16_cast_with_mcp;
  std::optional<bool> auto_bfloat16_cast;
};
VL_RECORD(ModelMetadata, "ModelMetadata", pretrained_id, task_type, llm_config, hf_configs, model_weight_path,
          trust_remote_code, allow_bfloat16_cast_with_mcp, auto_bfloat16_cast)

struct ModelArtifactDeser {
  GeneratorConfig generator_config;
  // The model's Hugging Face configuration: present, `null` accepted.
  SharedJson hf_config;
  ModelMetadata model_metadata;
  ModelRewritingConfig model_rewriting_config;
  ParallelConfig parallel_config;
  std::vector<PipelineDeser> pipelines;
  std::vector<PipelineMetadata> pipeline_metadata_list;
  std::optional<std::uint64_t> max_prompt_len;
};
VL_RECORD(ModelArtifactDeser, "ModelArtifactDeser", generator_config, hf_config, model_metadata, model_rewriting_config,
          parallel_config, pipelines, pipeline_metadata_list, max_prompt_len)

struct ArtifactDeser {
  ArtifactMetadata metadata;
  ModelArtifactDeser model;
  std::optional<ModelArtifactDeser> speculative_model;
  SchemaVersion version;
};
VL_RECORD(ArtifactDeser, "ArtifactDeser", metadata, model, speculative_model, version)

}  // namespace llm_common
