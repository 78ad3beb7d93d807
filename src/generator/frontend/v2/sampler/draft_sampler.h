// The sampler of a draft model's candidate tokens in speculative decoding: greedy only.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "generator/generator_error.h"
#include "generator/sampling_params.h"
#include "generator/tensor/array_view.h"

namespace generator {

struct GreedySampler {
  SamplingParams params;

  // The first most probable token of the logits row.
  std::uint32_t sample(ArrayView<const float, 1> logits) const;
};

// The greedy sampler for parameters without beam search whose temperature is below
// kGreedyTemperature; anything else (NaN included) is UnsupportedInput "not yet implemented:
// Currently only greedy sampling is supported, got: SamplingParams { .. }".
base::Result<GreedySampler, GeneratorError> sampler_from_params(const SamplingParams& params);

}  // namespace generator
