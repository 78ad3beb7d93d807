// The program build of one pipeline of a device group: its compute supertasks form one segment,
// whose inputs and outputs come from the supertasks' tensor lists; inputs that carry their own
// data (a loaded parameter, a KV-cache tensor) are bound into the builder, the others and the
// outputs are tied to the pipeline's input and output names; then the backend builds the
// segment's program. Once a group is built, its builders become shared prepared segments.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/async/detail/asio_fwd.h"
#include "base/result.h"
#include "generator/backend/backend_form.h"
#include "generator/backend/kv_cache.h"
#include "generator/backend/segment_key.h"

namespace generator {

// Appends the binding of a segment tensor tied to its origin among `origin_names`, and enters
// its id (its position) in `ids`. Stops with "No such tensor {} in {}", "tensor {} doesn't
// tied to any origin name", an origin that `origin_names` lacks and "duplicated tensor_id: {}";
// a shape whose layout fails is TensorLayoutError.
base::Result<void, BadPipelineError> register_sprint_tensor(const std::string& name, const PipelineGraph& graph,
                                                            TextMap<std::uint64_t>& ids,
                                                            std::vector<TensorBinding>& entries,
                                                            std::span<const std::string> origin_names);

struct SegmentInputsOutputs {
  // Sorted by the names' bytes.
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// The inputs of the first compute supertask and those of every later one that neither the one
// before produced nor a receive supertask gives; the outputs of the last. Stops with "Duplicates
// in before.outputs" and "Duplicates in after.inputs".
SegmentInputsOutputs segment_inputs_outputs(const PipelineGraph& graph);

// Binds and registers the pipeline's segment tensors into its builder and builds its program
// through the form. Logs at TRACE "Prepared a RunProgram for {} {}: {}".
base::async::Task<base::Result<void, GeneratorError>> prepare_pipeline_program(
    PipelineId id, const PipelineTable& table, const KvCacheTable& kv_caches, const DramStackSizes& dram_stack_sizes,
    SprinterBuilders& builders, BackendForm& form, std::unique_ptr<GroupScratch>& scratch,
    std::optional<std::uint64_t> num_layers, std::uint64_t chip);

using PreparedSegmentTable =
    boost::unordered_flat_map<SegmentKey, std::shared_ptr<const PreparedSegment>, SegmentKeyHash>;

// The group's builders made prepared segments, keyed by (pipeline id, 0, first device);
// removes them from `builders`.
PreparedSegmentTable make_segments(std::span<const PipelineId> group, SprinterBuilders& builders,
                                   const PipelineTable& table);

}  // namespace generator
