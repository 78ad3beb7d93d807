// The description of one compiled pipeline: its devices, tensors (for a weight, where its data
// are stored), supertasks and their tensor metadata, data blobs, parameter files, device
// constraints and the version of its schema; and the per-pipeline metadata. Nothing is checked
// across fields or records.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/reflect.h"
#include "llm-common/schema_values.h"
#include "llm-common/supertask.h"
#include "llm-common/tensor_metadata.h"

namespace llm_common {

VL_ENUM_CLASS(ParamFileFormat, uint8_t, Safetensors, Torchsave)
constexpr std::array<std::string_view, 2> artifact_spellings(const ParamFileFormat*) {
  return {"safetensors", "torchsave"};
}

// Where a parameter's data are stored: a tensor of a parameter file of the pipeline.
struct ParamValueDeser {
  // A key of the pipeline's `param_files`.
  std::string param_file;
  std::string name;
  std::string name_in_graph;
  Placements placements;
};
VL_RECORD(ParamValueDeser, "ParamValueDeser", param_file, name, name_in_graph, placements)

struct TensorInfoDeser {
  TensorShape shape;
  // Free text: no spelling is checked.
  std::string dtype;
  std::optional<ParamValueDeser> value;
};
VL_RECORD(TensorInfoDeser, "TensorInfoDeser", shape, dtype, value)

struct ParamFileInfoDeser {
  std::filesystem::path path;
  ParamFileFormat format = ParamFileFormat::Safetensors;
};
VL_RECORD(ParamFileInfoDeser, "ParamFileInfoDeser", path, format)

struct PipelineDeser {
  std::string name;
  StringMap<std::string> devices;
  StringMap<TensorInfoDeser> tensors;
  StringMap<SuperTaskDeser> supertasks;
  Metadata metadata;
  StringMap<NullMarker> blobs;
  StringMap<ParamFileInfoDeser> param_files;
  // Only a count: every element is `null`.
  std::vector<NullMarker> device_constraints;
  std::string version;
};
VL_RECORD(PipelineDeser, "PipelineDeser", name, devices, tensors, supertasks, metadata, blobs, param_files,
          device_constraints, version)

struct PipelineMetadata {
  std::optional<std::uint64_t> output_logits_size;
};
VL_RECORD(PipelineMetadata, "PipelineMetadata", output_logits_size)

}  // namespace llm_common
