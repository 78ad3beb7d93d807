// What the engine keeps of one compiled pipeline once the backend has prepared it: its id, its
// phase and bucket, the names of its inputs and outputs in the order their buffers are laid out,
// and the metadata of every tensor crossing its boundary (KV-cache tensors included).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "llm-common/generator_config.h"
#include "llm-common/tensor_metadata.h"

namespace generator {

using PipelineId = std::uint64_t;

struct PipelineInfo {
  PipelineId id = 0;
  bool is_prefill = false;
  llm_common::Bucket bucket;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  llm_common::Metadata metadata;
  // What the segment of the pipeline's first device estimates for one run.
  std::optional<std::uint64_t> estimated_cycle;
};

}  // namespace generator
