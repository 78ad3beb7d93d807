/*
 * Checks the parameters once, when the sampler is made, so that sampling has no error path:
 * `sample` is a bare argmax over the row and does not read the stored parameters.
 */
#include "generator/frontend/v2/sampler/draft_sampler.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "generator/kernels/logits_kernels.h"

namespace generator {

std::uint32_t GreedySampler::sample(ArrayView<const float, 1> logits) const { return argmax(logits); }

base::Result<GreedySampler, GeneratorError> sampler_from_params(const SamplingParams& params) {
  if (!params.use_beam_search && params.temperature < kGreedyTemperature) return GreedySampler{params};
  return base::unexpected(generator_error::UnsupportedInput{
      fmt::format("not yet implemented: Currently only greedy sampling is supported, got: {:?}", base::dbg(params))});
}

}  // namespace generator
