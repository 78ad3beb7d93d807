// The forward pass of one scheduled action: its tensors bound to the inputs of the prepared
// segment of its pipeline and device, the segment run with temporary buffers from the pool into
// the action's output buffers, which come back as the pipeline's outputs in output order.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/async/detail/asio_fwd.h"
#include "generator/backend/backend.h"

namespace generator {

struct ForwardTaskContext {
  // The action's tensors in the pipeline's input order, or the buffers of the next segment's
  // inputs.
  std::variant<std::vector<UntypedShapedTensor>, std::vector<sprinter::Buffer>> inputs;
  // The segments to run and their output buffers, the next first. Vectors: a context moves
  // several times on its way into the pass, and a deque allocates for each moved-from one.
  std::vector<SegmentId> segments;
  std::vector<std::vector<sprinter::Buffer>> buffers;
  ActionContext action;
};

// Segment 0 with the action's output buffers.
ForwardTaskContext new_forward_task_context(PipelineId pipeline_id, const sprinter::Device& device,
                                            AcquiredBuffers buffers);

// Another segment to run, or the pipeline's outputs in output order.
using ForwardOutcome = std::variant<ForwardTaskContext, std::vector<UntypedShapedTensor>>;

// Every failure is a broken invariant and a Panic: a device the action's chip does not serve,
// no segment left, no prepared segment for the key ("No prepared segment for {}").
base::async::Task<ForwardOutcome> forward(std::shared_ptr<const PreparedBackend> backend, ForwardTaskContext context,
                                          std::optional<ForwardTracingMeta> meta);

// One run of segment `segment_id` (0; "only 1seg models are supported now" otherwise) with
// temporary buffers taken from the pool and given back after; the output buffers come back.
base::async::Task<std::vector<sprinter::Buffer>> run_segment(std::shared_ptr<const PreparedBackend> backend,
                                                             PipelineId pipeline_id, SegmentId segment_id,
                                                             sprinter::Device device,
                                                             std::vector<sprinter::Buffer> inputs,
                                                             std::vector<sprinter::Buffer> outputs,
                                                             std::optional<ForwardTracingMeta> meta);

// The buffers of the segment's inputs, each the action tensor its binding's origin names.
std::vector<sprinter::Buffer> process_input(const PreparedBackend& backend, PipelineId pipeline_id,
                                            const sprinter::Device& device, std::vector<UntypedShapedTensor> inputs);
// The written output buffers as the pipeline's outputs, ordered by their bindings' origins.
std::vector<UntypedShapedTensor> process_output(const PreparedBackend& backend, PipelineId pipeline_id,
                                                const sprinter::Device& device, std::vector<sprinter::Buffer> outputs);

}  // namespace generator
