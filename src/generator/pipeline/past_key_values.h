// A decoder pipeline's KV-cache tensors: their one element type, and per layer the slices of
// the key and value caches with the device each lies on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "generator/backend_error.h"
#include "generator/device.h"
#include "generator/dtype.h"
#include "generator/pipeline/pipeline.h"
#include "llm-common/schema_values.h"

namespace generator {

struct KvSlice {
  llm_common::Placements placements;
  // The KV-cache tensor the slice is cut from.
  std::string origin;
  Device device;
};

// One list of slices per layer, layers without slices empty.
struct PastKeyValues {
  std::vector<std::vector<KvSlice>> keys;
  std::vector<std::vector<KvSlice>> values;
};

// The element type of every KV-cache tensor of the tensor metadata (inputs and outputs).
// Stops with "No past key values found in pipeline inputs" or "Past key values must have the
// same dtype".
DType past_key_values_dtype(const Pipeline& pipeline);

// As many layers as the largest layer of the input metadata's KV-cache names plus one; slices
// of the input slice metadata whose origin is a KV-cache name go to keys (selector 0) or values
// of their layer. Fails with the device resolution's error, and refuses a layer not below
// `num_hidden_layers` or a name whose numbers do not read, before anything is allocated.
// Stops on an empty input metadata, none of its names a KV-cache name ("No past key values
// found in pipeline inputs"), a slice device that did not resolve ("no entry found for key")
// and a slice beyond the layers of the input metadata.
base::Result<PastKeyValues, BadPipelineError> past_key_values(const Pipeline& pipeline,
                                                              std::uint64_t num_hidden_layers);

}  // namespace generator
