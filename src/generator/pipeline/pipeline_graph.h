// The supertask graph of a pipeline: its resolved devices, parsed name, the order in which its
// supertasks run (a depth-first walk from the one root compute supertask along tensor
// consumers and send/receive pairs), where each tensor lives, the consumers and producers of
// each tensor, the communication groups and the pairing of sent and received tensors.
//
// Built once per pipeline, which must outlive its graph. Malformed pipelines fail with a
// BadPipelineError or stop with a base::Panic carrying the fatal text ("multiple root
// supertasks found", "... may have a cyclic dependency.", "not yet implemented:
// CommOp::Reduce(<group>)", ...).
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "generator/backend_error.h"
#include "generator/pipeline/pipeline.h"
#include "generator/pipeline/pipeline_desc.h"
#include "sprinter/buffer/device_ref.h"

namespace generator {

using NameSet = boost::unordered_flat_set<std::string>;

struct CommMember {
  const std::string* name = nullptr;
  const SuperTask* supertask = nullptr;
  const CommSuperTask* comm = nullptr;
};

struct PlacedTensor {
  const std::vector<std::uint64_t>* shape = nullptr;
  std::uint64_t numel = 1;
  const std::optional<ParamValue>* value = nullptr;
  DType dtype = DType::F32;
  Device device = Device::cpu();
};

// Each device key of the pipeline as the backend uses it; filled by the backend.
using DeviceHandles = base::OrderedMap<std::string, sprinter::DeviceRef>;

struct PipelineGraph {
  SortedDevices devices;
  DeviceHandles device_handles;
  PipelineDesc desc;
  std::vector<std::string> order;
  // The metadata's input and output names that are no KV-cache names, sorted.
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  const Pipeline* pipeline = nullptr;
  // The outputs of the input supertask and the inputs of the output supertask.
  const std::vector<std::string>* input_tensors = nullptr;
  const std::vector<std::string>* output_tensors = nullptr;
  TextMap<std::string> slice_origins;
  TextMap<NameSet> consumers;
  TextMap<NameSet> producers;
  TextMap<std::vector<CommMember>> comm_groups;
  // Input tensor of a send supertask to the output tensor of the receive supertask it pairs with.
  TextMap<std::string> comm_map;
  TextMap<PlacedTensor> placed_tensors;
};

base::Result<PipelineGraph, BadPipelineError> build_pipeline_graph(const Pipeline& pipeline);

// The compute supertasks none of whose inputs is a key of `produced`, in the map's order.
std::vector<const std::string*> root_supertask_candidates(const TextMap<SuperTask>& supertasks,
                                                          const TextMap<NameSet>& produced);

// The compute supertasks among `names`, in their order; stops with "No such supertask:
// SuperTaskId(\"...\")" for a name the map lacks.
std::vector<const SuperTask*> supertasks_of_kind(const std::vector<std::string>& names,
                                                 const TextMap<SuperTask>& supertasks);

}  // namespace generator
