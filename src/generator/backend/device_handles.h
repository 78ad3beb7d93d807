// The devices a prepared pipeline runs on, as the backend uses them: the sprinter device of an
// engine device value, and each pipeline's device keys mapped to device references (the opened
// cores for the NPU backend, plain device ids for the mock).
#pragma once

#include <optional>

#include "generator/device.h"
#include "generator/pipeline/pipeline_graph.h"
#include "sprinter/device/device.h"

namespace generator {

// The host or NPU device of the value; none for an abstract device.
std::optional<sprinter::Device> sprinter_device(Device device);

// The mock form: every device key of the graph's devices, in order, to a host reference of its
// index and flags or an NPU device bound to no core. Abstract devices never reach here (device
// resolution removed them); one is a Panic.
void fill_unbound_device_handles(PipelineGraph& graph);

}  // namespace generator
