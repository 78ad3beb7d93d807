// The generation backend: built once per engine from the compiled pipelines of the target model
// (and of the draft model of speculative decoding), it holds one prepared segment per pipeline
// and device, the pipeline tables the scheduler reads, the KV-cache block count, the pool of
// temporary device memory and the host buffer pool; and it runs one scheduled action as a
// forward pass over the prepared segment of its pipeline and device.
//
// Construction steps, in order: the pipeline tables (by name order), the device rows, the
// devices opened and bound (the form's work), the DRAM-stack sizes of the compiled tasks, segment
// preparation of the target then the draft (whose pipeline ids follow the target's), the
// temporary DRAM of every segment (npu_queue_limit buffers per device), the KV-cache block count
// and allocation, and the host pool (4 x npu_queue_limit slots).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/async/detail/asio_fwd.h"
#include "base/result.h"
#include "generator/backend/backend_form.h"
#include "generator/backend/buffer_pool.h"
#include "generator/backend/npu_buffer_pool.h"
#include "generator/backend/segment_program.h"
#include "generator/hf_config.h"
#include "llm-common/generator_config.h"

namespace generator {

struct PreparedBackend {
  PreparedSegmentTable segments;
  PreparedModels models;
  std::uint64_t num_blocks = 0;
  NpuBufferPool temp_pool;
};

// One model's pipelines with its configurations.
struct ModelPipelines {
  std::span<const Pipeline> pipelines;
  const HfConfig* hf_config = nullptr;
  const llm_common::GeneratorConfig* config = nullptr;
};

// The DRAM-stack size a compiled EDF supertask asks for (0 without one), from its compiled IR.
using DramStackReader = std::function<base::Result<std::uint64_t, GeneratorError>(const CompSuperTask&)>;

// The pipelines sorted by name, each one's graph under its position; the first graph error.
base::Result<PipelineTable, BadPipelineError> build_pipeline_table(std::span<const Pipeline> pipelines);

struct Backend {
  std::shared_ptr<const PreparedBackend> prepared;
  BufferPool host_pool;

  // Without a reader every task's stack counts 0.
  static base::async::Task<base::Result<Backend, GeneratorError>> create(BackendForm& form, ModelPipelines target,
                                                                          std::optional<ModelPipelines> draft,
                                                                          std::uint64_t npu_queue_limit,
                                                                          DramStackReader dram_stack = nullptr);
};

struct ForwardTaskContext {
  // The action's tensors in the pipeline's input order, or the buffers of the next segment's
  // inputs.
  std::variant<std::vector<UntypedShapedTensor>, std::vector<sprinter::Buffer>> inputs;
  std::deque<SegmentId> segments;
  std::deque<std::vector<sprinter::Buffer>> buffers;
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
