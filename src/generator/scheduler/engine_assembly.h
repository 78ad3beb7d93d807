// The engine assembly: from the target model's kind and the scheduler configuration it picks
// the scheduling policy and the model interface, builds the policy and the action provider,
// and constructs the engine, which starts the scheduler loop.
//
//   GPT-J                        FIFO policy (offline: offline policy), beam interface
//   Llama                        FIFO policy (offline: offline policy), plain decoder interface
//   Llama3 speculative decoding  FIFO policy, draft-target interface (no draft model), or
//                                the speculative-decoding policy with `num_speculative_tokens`
//                                and a draft model (its samples' length check counts the
//                                speculative tokens a verification step writes)
//   BERT                         balancing policy (offline: offline BERT policy), BERT interface
//
// Refused before anything starts: a draft model without `num_speculative_tokens` or with 0
// of them (every task would stop on it), `num_speculative_tokens` without a draft model,
// offline speculative decoding and any other kind, whose policies this engine does not build.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "generator/backend/buffer_pool.h"
#include "generator/hf_config.h"
#include "generator/scheduler/engine.h"
#include "generator/scheduler/offline_policy.h"
#include "generator/scheduler/scheduler_loop.h"
#include "llm-common/generator_config.h"

namespace generator {

struct EngineParts {
  // The models the backend prepared, their KV-cache blocks per chip, its host buffer pool and
  // its forward pass.
  const PreparedModels* models = nullptr;
  std::uint64_t num_blocks = 0;
  BufferPool pool;
  ForwardRunner forward;
  std::shared_ptr<const HfConfig> hf_config;
  const llm_common::GeneratorConfig* config = nullptr;
  const llm_common::GeneratorConfig* draft_config = nullptr;
  std::optional<SchedulerConfig> scheduler;
  std::uint64_t vocab_size = 0;
};

// Must run on the engine's task runtime. `sample_infos`, the samples to come, is what the
// offline decoder policy plans its batch groups by.
base::Result<std::shared_ptr<HFCompatGenerator>, GeneratorError> assemble_engine(
    EngineParts parts, const std::optional<std::vector<SampleInfo>>& sample_infos = std::nullopt);

}  // namespace generator
