// The NPU backend ("velmora_rt_v2"): its device steps (opening its cores with the report of how
// every ordered pair of them is related, the KV-cache blocks their free DRAM holds) and its
// backend form, which builds one RunProgram per segment on the opened cores, loads the
// parameters into their device memory and allocates the KV cache there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "generator/backend/backend.h"
#include "generator/backend/kv_cache.h"
#include "generator/backend/npu_program_build.h"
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
// "internal error: entered unreachable code: Only NPU devices are supported" for another
// device, and with "available_size and max_available_size must be equal because deallocation
// has never happened" when the free DRAM is no longer one gap.
std::uint64_t npu_free_bytes(const sprinter::Device& device);

// The blocks that every device's free DRAM holds (blocks_fitting over npu_free_bytes): 0 for
// an empty map.
std::uint64_t npu_num_blocks(const KvBytesPerBlock& needs);

class VelmoraRtBackend final : public BackendForm {
 public:
  explicit VelmoraRtBackend(EdfReader read) : read_(std::move(read)) {}

  std::string_view name() const override { return "velmora_rt_v2"; }
  // Logs at INFO "Trying to open:\n{rows}" and at TRACE "Open matrix:\n{:?}"; DeviceError with the
  // device layer's text when a core does not open.
  base::Result<void, GeneratorError> open_devices(std::span<const DeviceRow> rows) override;
  base::Result<void, BadPipelineError> fill_device_handles(PipelineGraph& graph) override {
    return resolve_pipeline_devices(graph);
  }
  base::async::Task<base::Result<void, GeneratorError>> load_parameters(const ParamSources& sources,
                                                                        SprinterBuilders& builders) override;
  // The programs of a device group share one cache of loaded programs and DRAM stacks. A
  // program's alias is the pipeline's phase label and the ordinal of its IR tag in the segment,
  // "Prefill [1, 2048] 0".
  base::async::Task<base::Result<std::shared_ptr<Runnable>, GeneratorError>> build_segment_program(
      const SegmentProgramRequest& request, std::unique_ptr<GroupScratch>& scratch) override;
  std::uint64_t num_blocks(const KvBytesPerBlock& needs) override { return npu_num_blocks(needs); }
  // On the device's open core; a Panic when it has no room.
  UntypedShapedTensor alloc(const sprinter::TensorLayout& layout, DType dtype, const sprinter::Device& device) override;

  // The DRAM stack of a supertask's one NPU task (0 without one), read from its compiled IR;
  // a graph of another form stops with "Supertask graph contains multiple tasks or a non-NPU
  // task".
  DramStackReader dram_stack_reader() const;

 private:
  EdfReader read_;
  // Open for the backend's lifetime.
  std::vector<sprinter::NpuCore> cores_;
};

}  // namespace generator
