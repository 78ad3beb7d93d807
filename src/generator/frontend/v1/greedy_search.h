// Greedy search and random sampling: one prefill, then one decode per decided token. After
// every reply (and once before the prefill) the abort flag is read; the processed logits of
// the last position give the token, by argmax or by a weighted draw from their softmax. The
// token is pushed before the stop tests, so an EOS token ends the output ("stop"), and a
// sample always gets at least one token unless aborted (`max_tokens` 0 gives one, "length").
//
// A run that an error ends after its prefill (an id outside the vocabulary, a row that cannot
// be sampled) gives its KV-cache blocks back before it returns the error; only a closed engine
// leaves them, since nobody is there to take them.
#pragma once

#include "base/async/task.h"
#include "base/result.h"
#include "generator/frontend/v1/strategy_inputs.h"
#include "generator/generator_error.h"

namespace generator {

base::async::Task<base::Result<void, GeneratorError>> greedy_search(StrategyInputs inputs);
// The model's log-softmax flags, which random sampling only records in its span.
struct SamplingFlags {
  bool is_log_softmaxed_prefill = false;
  bool is_log_softmaxed_decode = false;
};

base::async::Task<base::Result<void, GeneratorError>> random_sampling(StrategyInputs inputs, SamplingFlags flags);

}  // namespace generator
