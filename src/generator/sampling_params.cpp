/*
 * Decides whether a request's sampling parameters can be served and names finish reasons. The
 * check runs from the general limits to those of beam search or random sampling and returns the
 * first failure, so later tests may rely on earlier ones.
 */
#include "generator/sampling_params.h"

#include <fmt/format.h>

#include <cmath>

#include "base/float_text.h"

namespace generator {

std::string_view text(FinishReason reason) {
  switch (reason) {
    case FinishReason::Stop: return "stop";
    case FinishReason::Length: return "length";
    case FinishReason::Abort: return "abort";
  }
  return "";
}

bool is_sampled(const SamplingParams& params) {
  // A NaN temperature is not below the threshold and therefore counts as sampled.
  return !params.use_beam_search && !(params.temperature < kGreedyTemperature);
}

// Every comparison below is written so that a NaN fails it: a NaN parameter is refused with the
// text of the comparison it fails.
base::Result<void, GeneratorError> check_sampling_params(const SamplingParams& params, const SampleLimits& limits) {
  const auto unsupported = [](std::string text) {
    return base::unexpected(GeneratorError(generator_error::UnsupportedInput{std::move(text)}));
  };
  const auto number = [](float value) { return base::float_display_text(value); };
  if (params.best_of < 1) return unsupported(fmt::format("best_of must be at least 1 but got {}", params.best_of));
  if (params.repetition_penalty != 1.0F && !(params.repetition_penalty > 0.0F)) {
    return unsupported(fmt::format("penalty must be strictly positive but was {}", number(params.repetition_penalty)));
  }
  // This has to be tested explicitly, since NaN would pass as a sampled temperature.
  if (std::isnan(params.temperature)) return unsupported("temperature must be a number but got NaN");
  if (params.use_beam_search) {
    // The cast cannot wrap and the division below cannot be by zero, as best_of is at least 1 by
    // now.
    const auto beams = static_cast<std::uint64_t>(params.best_of);
    if (beams > limits.max_decode_batch) {
      return unsupported(fmt::format("beam search with best_of {} exceeds the largest decode batch {}", beams,
                                     limits.max_decode_batch));
    }
    constexpr std::uint64_t kCandidateLimit = std::uint64_t{1} << 31;
    // Dividing, rounded up, avoids overflowing the product. With 4 beams the bound is 536870912,
    // and 4 times that is exactly 2^31, so a vocabulary of that size is refused and one token
    // fewer passes.
    if (limits.vocab_size >= (kCandidateLimit + beams - 1) / beams) {
      return unsupported(
          fmt::format("beam search with best_of {} over a vocabulary of {} tokens reaches 2^31 candidates", beams,
                      limits.vocab_size));
    }
    if (params.early_stopping == EarlyStopping::Never && !(params.length_penalty <= 0.0F)) {
      return unsupported(
          fmt::format("beam search stopping never with length_penalty {} above 0", number(params.length_penalty)));
    }
  } else if (is_sampled(params) && !(params.top_p > 0.0F)) {
    return unsupported(fmt::format("top_p must be above 0 for random sampling but got {}", number(params.top_p)));
  }
  return {};
}

base::Result<std::vector<std::uint32_t>, GeneratorError> eos_ids_to_indices(std::span<const std::int32_t> ids) {
  std::vector<std::uint32_t> indices;
  indices.reserve(ids.size());
  for (const std::int32_t id : ids) {
    // Tested before the cast, which would turn -1 into 4294967295.
    if (id < 0) {
      return base::unexpected(GeneratorError(generator_error::InvalidConfiguration{
          fmt::format("Expected a non-negative ID for the EOS token but got {}", id)}));
    }
    indices.push_back(static_cast<std::uint32_t>(id));
  }
  return indices;
}

}  // namespace generator
