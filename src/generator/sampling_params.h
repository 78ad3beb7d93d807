// The per-request sampling parameters: how many sequences, greedy or random sampling with its
// logits filters, beam search with its length penalty and stopping rule, the length limits and
// the log probabilities to report; the check that a request's parameters can be served before
// any arithmetic of admission or masking sees them; and the finish reason of a completion.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/reflect.h"
#include "base/result.h"
#include "generator/generator_error.h"

namespace generator {

VL_ENUM_CLASS(EarlyStopping, uint8_t, True, False, Never)

// "stop", "length", "abort": the `finish_reason` of a completion output.
VL_ENUM_CLASS(FinishReason, uint8_t, Stop, Length, Abort)
std::string_view text(FinishReason reason);

struct SamplingParams {
  std::int32_t num = 1;
  std::int32_t best_of = 1;
  float repetition_penalty = 1.0F;
  float temperature = 1.0F;
  float top_p = 1.0F;
  std::optional<std::uint64_t> top_k;
  float min_p = 0.0F;
  bool use_beam_search = false;
  float length_penalty = 1.0F;
  EarlyStopping early_stopping = EarlyStopping::False;
  std::uint64_t max_tokens = 0;
  std::uint64_t min_tokens = 0;
  std::optional<std::uint64_t> logprobs;
};
VL_RECORD(SamplingParams, "SamplingParams", num, best_of, repetition_penalty, temperature, top_p, top_k, min_p,
          use_beam_search, length_penalty, early_stopping, max_tokens, min_tokens, logprobs)

// Below this temperature a request is decoded greedily; at it, or NaN, it is sampled.
inline constexpr float kGreedyTemperature = 1e-5F;

// Random sampling: neither beam search nor a temperature below kGreedyTemperature.
bool is_sampled(const SamplingParams& params);

// What the engine's model and pipelines allow a request.
struct SampleLimits {
  // The largest batch of the decode buckets.
  std::uint64_t max_decode_batch = 0;
  std::uint64_t vocab_size = 0;
};

// UnsupportedInput for parameters the decoding strategies cannot serve: `best_of` below 1;
// beam search with `best_of` above the largest decode batch, or with `best_of` times the
// vocabulary at 2^31 or more, or stopping `Never` with a positive `length_penalty`; random
// sampling with `top_p` at 0 or below. The first sample's run calls it before anything else.
base::Result<void, GeneratorError> check_sampling_params(const SamplingParams& params, const SampleLimits& limits);

// The end-of-sequence ids as indices for the minimum-length rule; a negative id is an
// InvalidConfiguration.
base::Result<std::vector<std::uint32_t>, GeneratorError> eos_ids_to_indices(std::span<const std::int32_t> ids);

}  // namespace generator
