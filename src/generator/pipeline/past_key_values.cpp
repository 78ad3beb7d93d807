#include "generator/pipeline/past_key_values.h"

#include <fmt/format.h>

#include <set>

#include "base/panic.h"
#include "generator/pipeline/kv_names.h"

namespace generator {

namespace {

// The layer and selector of a KV-cache name, its layer below `num_hidden_layers`.
base::Result<KvNameIndices, BadPipelineError> kv_layer(std::string_view name, std::uint64_t num_hidden_layers) {
  const std::optional<KvNameIndices> indices = kv_name_indices(name);
  if (!indices) {
    return base::unexpected(
        BadPipelineError{BadPipelineKind::Build, fmt::format("no layer and selector in KV-cache name {}", name), {}});
  }
  if (indices->layer >= num_hidden_layers) {
    return base::unexpected(BadPipelineError{
        BadPipelineKind::Build,
        fmt::format("KV-cache name {} names layer {} of a model of {} layers", name, indices->layer, num_hidden_layers),
        {}});
  }
  return *indices;
}

}  // namespace

DType past_key_values_dtype(const Pipeline& pipeline) {
  std::set<DType> types;
  for (const auto* map : {&pipeline.metadata.tensors.inputs, &pipeline.metadata.tensors.outputs}) {
    for (const auto& [name, tensor] : *map) {
      if (is_past_key_values_name(name)) types.insert(tensor.dtype);
    }
  }
  if (types.empty()) base::panic("No past key values found in pipeline inputs");
  if (types.size() > 1) base::panic("Past key values must have the same dtype");
  return *types.begin();
}

base::Result<PastKeyValues, BadPipelineError> past_key_values(const Pipeline& pipeline,
                                                              std::uint64_t num_hidden_layers) {
  const ResolvedDevices& devices = pipeline.resolved_devices();
  if (!devices) return base::unexpected(BadPipelineError::resolve(devices.error()));
  const auto& inputs = pipeline.metadata.tensors.inputs;
  if (inputs.empty()) base::panic_unwrap_none();
  std::uint64_t layers = 0;
  for (const auto& [name, tensor] : inputs) {
    if (!is_past_key_values_name(name)) continue;
    layers = std::max(layers, VL_TRY(kv_layer(name, num_hidden_layers)).layer + 1);
  }
  if (layers == 0) base::panic("No past key values found in pipeline inputs");

  PastKeyValues kv{std::vector<std::vector<KvSlice>>(layers), std::vector<std::vector<KvSlice>>(layers)};
  for (const auto& [name, slice] : pipeline.metadata.tensor_slices.inputs) {
    if (!is_past_key_values_name(slice.origin)) continue;
    const auto device = devices->find(slice.device);
    if (device == devices->end()) base::panic_no_entry_for_key();
    const KvNameIndices indices = VL_TRY(kv_layer(slice.origin, num_hidden_layers));
    if (indices.layer >= layers) {
      base::panic_index_out_of_bounds(fmt::format("{}", layers), fmt::format("{}", indices.layer));
    }
    auto& list = indices.selector == 0 ? kv.keys : kv.values;
    list[indices.layer].push_back(KvSlice{slice.placements, slice.origin, device->second});
  }
  return kv;
}

}  // namespace generator
