// The generation backend: built once per engine from the compiled pipelines of the target model
// (and of the draft model of speculative decoding), it holds one prepared segment per pipeline
// and device, the pipeline tables the scheduler reads, the KV-cache block count, the pool of
// temporary device memory and the host buffer pool (forward_pass.h runs an action on it).
//
// Construction steps, in order: the pipeline tables (by name order), the device rows, the
// devices opened and bound (the form's work), the DRAM-stack sizes of the compiled tasks, segment
// preparation of the target then the draft (whose pipeline ids follow the target's), the
// temporary DRAM of every segment (npu_queue_limit buffers per device), the KV-cache block count
// and allocation, and the host pool (4 x npu_queue_limit slots).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

  // Without a reader every task's stack counts 0. The form must outlive the runtime's blocking
  // pool: a dropped construction leaves its device opening to finish there.
  static base::async::Task<base::Result<Backend, GeneratorError>> create(BackendForm& form, ModelPipelines target,
                                                                         std::optional<ModelPipelines> draft,
                                                                         std::uint64_t npu_queue_limit,
                                                                         DramStackReader dram_stack = nullptr);
};

}  // namespace generator
