// The front end of one sample: it chooses the decoding strategy from the sample's parameters
// and the model's family and runs it. Beam search when `use_beam_search` is set, greedy search
// below a temperature of 1e-5, random sampling otherwise (also for a NaN temperature). Beam
// search and sampling are refused for the families that cannot run them (BERT and models of
// no known family): an UnsupportedInput of that sample alone, before anything is sent. A model
// without EOS ids fails each sample alone too, with the InvalidConfiguration "eos_token_id must
// exist". A speculative engine whose draft has other EOS ids than the target
// stops and terminates the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/task.h"
#include "base/reflect.h"
#include "base/result.h"
#include "generator/generator_error.h"
#include "generator/model_kind.h"
#include "generator/scheduler/engine.h"
#include "generator/streaming/output_sink.h"

namespace generator {

VL_ENUM_CLASS(ModelFamily, uint8_t, Llama, GptJ, Bert, Other)
ModelFamily family_of(ModelKind kind);

VL_ENUM_CLASS(DecodingStrategy, uint8_t, BeamSearch, Greedy, Sampling)

// UnsupportedInput "This model doesn't support beam search text generation" or "... sampling
// text generation" for BERT and other models.
base::Result<DecodingStrategy, GeneratorError> choose_strategy(const SamplingParams& params, ModelFamily family);

struct FrontendModel {
  ModelFamily family = ModelFamily::Other;
  // Read once from the model's configuration; absent when it has no "eos_token_id", which
  // every sample then fails on.
  std::optional<std::vector<std::int32_t>> eos_token_ids;
  bool is_log_softmaxed_prefill = false;
  bool is_log_softmaxed_decode = false;
  std::optional<std::uint64_t> unpadded_vocab_size;
  // The speculative tokens per iteration of an engine with a draft model: every sample then
  // runs speculative decoding.
  std::optional<std::uint64_t> draft_length;
  // The draft configuration's EOS ids (absent when it has none), which must be the target's.
  std::optional<std::vector<std::int32_t>> draft_eos_token_ids;
};

base::async::Task<base::Result<void, GeneratorError>> generate_sample(SampleContext context,
                                                                      std::shared_ptr<const FrontendModel> model,
                                                                      std::unique_ptr<OutputSink> sink);

}  // namespace generator
