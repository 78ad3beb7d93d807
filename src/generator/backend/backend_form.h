// The steps in which the NPU backend and the mock backend differ while a backend is built: how
// devices are opened and bound, how parameters are loaded, what program a segment gets, how many
// KV-cache blocks fit and how the cache tensors are allocated. Backend construction and segment
// preparation run the same steps around them.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async/detail/asio_fwd.h"
#include "base/result.h"
#include "generator/backend/kv_cache.h"
#include "generator/backend/sprinter_builder.h"
#include "generator/generator_error.h"
#include "generator/pipeline/device_rows.h"

namespace generator {

using DramStackSizes = boost::unordered_flat_map<sprinter::Device, std::uint64_t, std::hash<sprinter::Device>>;

// What the program builds of one device group keep between them; created empty for the group.
class GroupScratch {
 public:
  virtual ~GroupScratch() = default;
};

struct SegmentProgramRequest {
  PipelineId pipeline_id = 0;
  const PipelineGraph* graph = nullptr;
  // The phase text of the pipeline's name, when it parses.
  std::optional<std::string> phase_label;
  const SprinterBuilder* builder = nullptr;
  std::span<const std::string> inputs;
  std::span<const std::string> outputs;
  const DramStackSizes* dram_stack_sizes = nullptr;
  // From the model's configuration, when it names it.
  std::optional<std::uint64_t> num_layers;
  // The chip of the pipeline's device group.
  std::uint64_t chip = 0;
};

class BackendForm {
 public:
  virtual ~BackendForm() = default;
  virtual std::string_view name() const = 0;
  // Opens the NPU devices of the rows; the mock opens nothing. This and fill_device_handles
  // run on the runtime's blocking pool, since opening a core blocks its thread.
  virtual base::Result<void, GeneratorError> open_devices(std::span<const DeviceRow> rows) = 0;
  // Fills the graph's device_handles.
  virtual base::Result<void, BadPipelineError> fill_device_handles(PipelineGraph& graph) = 0;
  virtual base::async::Task<base::Result<void, GeneratorError>> load_parameters(const ParamSources& sources,
                                                                                SprinterBuilders& builders) = 0;
  virtual base::async::Task<base::Result<std::shared_ptr<Runnable>, GeneratorError>> build_segment_program(
      const SegmentProgramRequest& request, std::unique_ptr<GroupScratch>& scratch) = 0;
  // The KV-cache blocks that fit; called only when there are cache tensors.
  virtual std::uint64_t num_blocks(const KvBytesPerBlock& needs) = 0;
  // A KV-cache tensor; a failure is a Panic (the block count left room for it).
  virtual UntypedShapedTensor alloc(const sprinter::TensorLayout& layout, DType dtype,
                                    const sprinter::Device& device) = 0;
};

}  // namespace generator
