// The batch sizes that a model's compiled pipelines offer, which the scheduling policies fit
// requests into. Each query walks the pipelines in model order and answers in order of first
// occurrence (the attention-size query keeps repeats).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "generator/generator_error.h"
#include "generator/pipeline/pipeline_info.h"

namespace generator {

std::vector<std::uint64_t> prefill_batch_sizes(std::span<const PipelineInfo> pipelines);
std::vector<std::uint64_t> decode_batch_sizes(std::span<const PipelineInfo> pipelines);
// The decode batch sizes divided by the beams per request (1 when absent), distinct; a beam
// count of 0 is an InvalidConfiguration.
base::Result<std::vector<std::uint64_t>, GeneratorError> decode_request_batch_sizes(
    std::span<const PipelineInfo> pipelines, std::optional<std::uint64_t> beams_per_request);
std::vector<std::uint64_t> batch_sizes_with_attention_size(std::span<const PipelineInfo> pipelines,
                                                           std::uint64_t attention_size);

// The max_tokens m a decode pipeline of the beam layout (`nbeam` rows share a request's prompt)
// was built for, read from its tensors: both decode index tensors hold batch x (m - 1)
// entries and both prompt index tensors batch / nbeam x (attention - m). None for a prefill
// pipeline, a batch that is 0 or no multiple of nbeam, a missing tensor or lengths that give
// no such m: no request fits such a pipeline.
std::optional<std::uint64_t> beam_decode_max_tokens(const PipelineInfo& pipeline, std::uint64_t nbeam);

}  // namespace generator
