/*
 * Answers questions about a model's pipelines from their buckets and input shapes: which batch
 * sizes exist in a phase or for an attention size, and how many tokens a beam decode pipeline is
 * laid out for. The functions keep no state, and the lists of sizes come back in pipeline order,
 * unsorted.
 */
#include "generator/pipeline/bucket_queries.h"

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/arith.h"
#include "generator/pipeline/shape_utilities.h"

namespace generator {

namespace {

// The distinct batch sizes of one phase, each divided by `divisor`.
std::vector<std::uint64_t> distinct_batch_sizes(std::span<const PipelineInfo> pipelines, bool prefill,
                                                std::uint64_t divisor) {
  std::vector<std::uint64_t> sizes;
  boost::unordered_flat_set<std::uint64_t> seen;
  for (const PipelineInfo& pipeline : pipelines) {
    if (pipeline.is_prefill != prefill) continue;
    // Division comes before the duplicate check and drops the remainder: batches 4 and 8 with
    // divisor 4 give 1 and 2, while 4 and 6 both give 1, listed once. `divisor` must not be 0.
    const std::uint64_t size = pipeline.bucket.batch_size / divisor;
    if (seen.insert(size).second) sizes.push_back(size);
  }
  return sizes;
}

// The element count of the pipeline's input `name`; none when it has no such input.
std::optional<std::uint64_t> input_length(const PipelineInfo& pipeline, const char* name) {
  const auto found = pipeline.metadata.tensors.inputs.find(name);
  if (found == pipeline.metadata.tensors.inputs.end()) return std::nullopt;
  return shape_element_count(found->second.shape);
}

}  // namespace

std::vector<std::uint64_t> prefill_batch_sizes(std::span<const PipelineInfo> pipelines) {
  return distinct_batch_sizes(pipelines, true, 1);
}

std::vector<std::uint64_t> decode_batch_sizes(std::span<const PipelineInfo> pipelines) {
  return distinct_batch_sizes(pipelines, false, 1);
}

base::Result<std::vector<std::uint64_t>, GeneratorError> decode_request_batch_sizes(
    std::span<const PipelineInfo> pipelines, std::optional<std::uint64_t> beams_per_request) {
  // An absent count is not equal to 0, so it passes and divides by 1; a 0 has to stop here, before
  // the division.
  if (beams_per_request == 0u) {
    return base::unexpected(
        GeneratorError(generator_error::InvalidConfiguration{"separate_shared_prompt_kv_indices_nbeam must not be 0"}));
  }
  return distinct_batch_sizes(pipelines, false, beams_per_request.value_or(1));
}

std::vector<std::uint64_t> batch_sizes_with_attention_size(std::span<const PipelineInfo> pipelines,
                                                           std::uint64_t attention_size) {
  std::vector<std::uint64_t> sizes;
  for (const PipelineInfo& pipeline : pipelines) {
    if (pipeline.bucket.attention_size == attention_size) sizes.push_back(pipeline.bucket.batch_size);
  }
  return sizes;
}

std::optional<std::uint64_t> beam_decode_max_tokens(const PipelineInfo& pipeline, std::uint64_t nbeam) {
  const std::uint64_t batch = pipeline.bucket.batch_size;
  const std::uint64_t attention = pipeline.bucket.attention_size;
  if (pipeline.is_prefill || batch == 0 || nbeam == 0 || batch % nbeam != 0) return std::nullopt;
  const std::optional<std::uint64_t> decode = input_length(pipeline, "past_valid_key_decode_indices");
  // A missing value input compares unequal to the key count, so both lists must exist with equal
  // lengths.
  if (!decode || *decode % batch != 0 || input_length(pipeline, "past_valid_value_decode_indices") != decode) {
    return std::nullopt;
  }
  // For batch 8, 4 beams, attention 2048 and 1016 decode indices, m is 1016 / 8 + 1 = 128, and
  // each prompt list must hold 8 / 4 * (2048 - 128) = 3840 indices.
  const std::uint64_t m = *decode / batch + 1;
  // Keeps the unsigned attention - m below from wrapping; m equal to attention is allowed and asks
  // for prompt lists of length 0.
  if (m > attention) return std::nullopt;
  const std::optional<std::uint64_t> prompt = base::checked_mul(batch / nbeam, attention - m);
  if (!prompt || input_length(pipeline, "past_valid_key_prompt_indices") != prompt ||
      input_length(pipeline, "past_valid_value_prompt_indices") != prompt) {
    return std::nullopt;
  }
  return m;
}

}  // namespace generator
