/*
 * Takes one sample from its parameters to the end of its decoding. What can fail this sample alone
 * is checked before the strategy's inputs are built, since building them moves the prompt, the
 * request sender and the sink away. A model with a draft length then runs speculative decoding;
 * otherwise the chosen strategy picks the coroutine, whose result is passed on unchanged.
 */
#include "generator/frontend/generate_sample.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/frontend/v1/beam_search.h"
#include "generator/frontend/v1/greedy_search.h"
#include "generator/frontend/v2/strategy/speculative_decode.h"

namespace generator {

ModelFamily family_of(ModelKind kind) {
  switch (kind) {
    case ModelKind::Llama:
    // Mapped to the plain Llama family, so this kind passes the same strategy checks.
    case ModelKind::Llama3SpecDec: return ModelFamily::Llama;
    case ModelKind::GptJ: return ModelFamily::GptJ;
    case ModelKind::BertQuestionAnswering: return ModelFamily::Bert;
    case ModelKind::Other: return ModelFamily::Other;
  }
  // Reached only by a value outside the enumerators, which is then treated as a model of no known
  // family.
  return ModelFamily::Other;
}

base::Result<DecodingStrategy, GeneratorError> choose_strategy(const SamplingParams& params, ModelFamily family) {
  const bool generative = family == ModelFamily::Llama || family == ModelFamily::GptJ;
  const auto refused = [](const char* text) {
    return base::unexpected(GeneratorError(generator_error::UnsupportedInput{text}));
  };
  // Read before the temperature, which therefore has no say once beam search is asked for.
  if (params.use_beam_search) {
    if (!generative) return refused("This model doesn't support beam search text generation");
    return DecodingStrategy::BeamSearch;
  }
  // Stands before the family check, so a temperature of 0 gives greedy search for every family; a
  // temperature equal to the threshold already counts as sampling.
  if (params.temperature < kGreedyTemperature) return DecodingStrategy::Greedy;
  if (!generative) return refused("This model doesn't support sampling text generation");
  return DecodingStrategy::Sampling;
}

base::async::Task<base::Result<void, GeneratorError>> generate_sample(SampleContext context,
                                                                      std::shared_ptr<const FrontendModel> model,
                                                                      std::unique_ptr<OutputSink> sink) {
  // The sample task's termination guard is armed already, so that a stop here would end the
  // engine for every sample: a configuration without EOS ids fails this sample alone, with
  // nothing sent and the sink dropped unfinished.
  if (!model->eos_token_ids) {
    co_return base::unexpected(GeneratorError(generator_error::InvalidConfiguration{"eos_token_id must exist"}));
  }
  // Also runs for an engine with a draft model, where its only effect is to refuse: a refused
  // sample never reaches the draft checks below, which can panic.
  const base::Result<DecodingStrategy, GeneratorError> strategy = choose_strategy(context.params, model->family);
  if (!strategy) co_return base::unexpected(strategy.error());
  // The parameters are used twice here, in the metadata and for the strategy itself, so neither
  // use may move them out of the context.
  StrategyInputs inputs{
      SampleExchange{SampleMetadata{context.id, WallTime::now(), context.params}, std::move(context.requests)},
      context.params, *model->eos_token_ids, std::move(context.prompt), std::move(sink)};
  if (model->draft_length) {
    VL_DEBUG("velmora_generator::frontend", "Spec decoding is enabled");
    // A draft that would stop elsewhere than the target is a broken engine: these stops end it.
    if (!model->draft_eos_token_ids) base::panic("eos_token_id must exist");
    // Compared element by element, so order counts: ids 1, 2 against 2, 1 are a mismatch.
    if (*model->draft_eos_token_ids != inputs.eos_token_ids) {
      base::panic_assert_eq_failed(fmt::format("{:?}", base::dbg(inputs.eos_token_ids)),
                                   fmt::format("{:?}", base::dbg(*model->draft_eos_token_ids)));
    }
    auto running = speculative_decode(std::move(inputs), *model->draft_length);
    co_return co_await std::move(running);
  }
  switch (*strategy) {
    case DecodingStrategy::BeamSearch: {
      // Beam search alone is given the unpadded vocabulary size; random sampling gets just the two
      // softmax flags, and greedy search nothing of the model beyond the EOS ids in its inputs.
      auto running = beam_search(std::move(inputs), BeamModel{model->is_log_softmaxed_prefill,
                                                              model->is_log_softmaxed_decode,
                                                              model->unpadded_vocab_size});
      co_return co_await std::move(running);
    }
    case DecodingStrategy::Greedy: {
      auto running = greedy_search(std::move(inputs));
      co_return co_await std::move(running);
    }
    case DecodingStrategy::Sampling: {
      auto running = random_sampling(std::move(inputs),
                                     SamplingFlags{model->is_log_softmaxed_prefill, model->is_log_softmaxed_decode});
      co_return co_await std::move(running);
    }
  }
  // Each case above returns, so only a strategy outside the enumerators gets here.
  co_return base::Result<void, GeneratorError>{};
}

}  // namespace generator
