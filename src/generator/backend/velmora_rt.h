// The NPU backend's ("velmora_rt_v2") device steps: opening its cores with the report of how
// every ordered pair of them is related, and the KV-cache blocks their free DRAM holds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "generator/backend/kv_cache.h"
#include "generator/backend_error.h"
#include "generator/pipeline/pipeline_graph.h"
#include "sprinter/errors/npu_error.h"
#include "sprinter/npu/core_fwd.h"

namespace sprinter {
struct CoreGroup;
}  // namespace sprinter

namespace generator {

// For every ordered pair (a, b) of distinct cores, outer loop and inner loop in list order,
// an event under velmora_generator::backend::velmora_rt: "{a} is memory-unified with {b}",
// "... peered and memory-unified with ...", "... peered with ..." at INFO, "... not related to
// ..." at TRACE.
void report_device_relations(std::span<const sprinter::NpuCore> cores);

// Opens the groups' cores (sprinter::init_cores) and reports their relations; a failure is
// returned unchanged and reports nothing.
base::Result<std::vector<sprinter::NpuCore>, sprinter::NpuError> open_reported_cores(
    std::span<const sprinter::CoreGroup> groups);

// Fills the graph's device_handles, in its devices' order: an NPU device's core from the core
// registry (opened when it is not open yet), a host reference for a CPU device. A device that
// does not resolve is the Device pipeline error with the device layer's text; a key met again
// keeps its first position and takes the later reference.
base::Result<void, BadPipelineError> resolve_pipeline_devices(PipelineGraph& graph);

// The free DRAM of the core of an NPU device, before anything was freed on it. Stops with
// "Only NPU devices are supported" for another device, and with "available_size and
// max_available_size must be equal because deallocation has never happened" when the free
// DRAM is no longer one gap.
std::uint64_t npu_free_bytes(const sprinter::Device& device);

// The blocks that every device's free DRAM holds (blocks_fitting over npu_free_bytes): 0 for
// an empty map.
std::uint64_t npu_num_blocks(const KvBytesPerBlock& needs);

}  // namespace generator
