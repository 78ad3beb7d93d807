// The tensors that cross a pipeline's boundary: for each input and output its index, shape and
// element type, and the slices such tensors are cut into, with where each lies in its tensor,
// its element type and its device.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/reflect.h"
#include "llm-common/schema_values.h"

namespace llm_common {

struct TensorMetadata {
  U64 idx;
  TensorShape shape;
  TensorDtype dtype = TensorDtype::Bool;
  friend bool operator==(const TensorMetadata&, const TensorMetadata&) = default;
};
VL_RECORD(TensorMetadata, "TensorMetadata", idx, shape, dtype)

struct TensorSliceMetadata {
  Placements placements;
  // The tensor the slice is cut from.
  std::string origin;
  TensorDtype dtype = TensorDtype::Bool;
  // The pipeline's identifier of the slice's device.
  std::string device;
  friend bool operator==(const TensorSliceMetadata&, const TensorSliceMetadata&) = default;
};
VL_RECORD(TensorSliceMetadata, "TensorSliceMetadata", placements, origin, dtype, device)

using TensorSliceMap = std::unordered_map<TensorId, TensorSliceMetadata, TensorIdHash>;

struct MetadataTensors {
  StringMap<TensorMetadata> inputs;
  StringMap<TensorMetadata> outputs;
  friend bool operator==(const MetadataTensors&, const MetadataTensors&) = default;
};
VL_RECORD(MetadataTensors, "MetadataTensors", inputs, outputs)

struct MetadataTensorSlices {
  TensorSliceMap inputs;
  TensorSliceMap outputs;
  friend bool operator==(const MetadataTensorSlices&, const MetadataTensorSlices&) = default;
};
VL_RECORD(MetadataTensorSlices, "MetadataTensorSlices", inputs, outputs)

struct Metadata {
  MetadataTensors tensors;
  MetadataTensorSlices tensor_slices;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};
VL_RECORD(Metadata, "Metadata", tensors, tensor_slices)

}  // namespace llm_common
