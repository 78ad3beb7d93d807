// The supertasks of a pipeline description: what kind each is, the tensors it consumes and
// produces, where it runs and which data blob holds its data. Only the JSON shape is checked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/reflect.h"
#include "llm-common/schema_values.h"

namespace llm_common {

// Graph kinds, the pipeline's entry and exit, and the communication kinds.
VL_ENUM_CLASS(SuperTaskKindDeser, uint8_t, Fx, Dfg, Edf, Input, Output, Send, Recv, Broadcast, Reduce, AllReduce,
              Gather, AllGather, ReduceScatter, AllToAll)
constexpr std::array<std::string_view, kSuperTaskKindDeserCount> artifact_spellings(const SuperTaskKindDeser*) {
  return {"fx",        "dfg",    "edf",       "input",  "output",    "send",          "recv",
          "broadcast", "reduce", "allreduce", "gather", "allgather", "reducescatter", "alltoall"};
}

struct SuperTaskDeser {
  SuperTaskKindDeser kind = SuperTaskKindDeser::Fx;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::optional<std::string> device;
  std::optional<std::string> group;
  std::optional<std::uint64_t> device_idx;
  std::optional<StringMap<std::string>> metadata;
  // Never holds anything: only `null` reads.
  std::optional<NullMarker> data;
  std::optional<std::string> data_blob;
};
VL_RECORD(SuperTaskDeser, "SuperTaskDeser", kind, inputs, outputs, device, group, device_idx, metadata, data, data_blob)

}  // namespace llm_common
