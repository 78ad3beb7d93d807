// Test support: pipelines of named tensors and model tables of one entry over them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "generator/backend/prepared_model.h"
#include "generator/dtype.h"

namespace generator::test {

struct NamedTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  DType dtype = DType::F32;
};

// A pipeline whose name lists and metadata hold the given tensors, in order.
inline PipelineInfo pipeline_of(PipelineId id, const std::vector<NamedTensor>& inputs,
                                const std::vector<NamedTensor>& outputs, bool is_prefill = false) {
  PipelineInfo info{.id = id, .is_prefill = is_prefill};
  for (const NamedTensor& t : inputs) {
    info.input_names.push_back(t.name);
    info.metadata.tensors.inputs[t.name] = {{0}, t.shape, t.dtype};
  }
  for (const NamedTensor& t : outputs) {
    info.output_names.push_back(t.name);
    info.metadata.tensors.outputs[t.name] = {{0}, t.shape, t.dtype};
  }
  return info;
}

inline ModelTable model_table(std::vector<PipelineInfo> pipelines, std::vector<sprinter::Device> devices,
                              AttentionKind attention = attention_kind::Others{}) {
  ModelTable models;
  models[0] = PreparedModel{std::move(attention), std::move(pipelines), std::move(devices)};
  return models;
}

}  // namespace generator::test
