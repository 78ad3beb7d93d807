// Speculative decoding of one sample: each iteration the draft model proposes up to
// `draft_length` tokens, one cheap decode step each; the target model checks the current token
// and all candidates in one decode step; the acceptance keeps the longest acceptable prefix and
// adds one token of the target's own. Both models' KV indices are then trimmed so that each
// cache again holds exactly the tokens that stand, and the given-up indices travel with the
// next request (or the completion) back to the scheduler.
//
// Only greedy parameters run: anything else is refused before the first request is sent, so a
// refused sample leaves nothing registered. A draft's candidate logits are copied out of the
// engine's buffers as each reply comes, so that a sample never holds more than one pooled
// logits buffer at a time.
#pragma once

#include <cstdint>

#include "base/async/task.h"
#include "base/result.h"
#include "generator/frontend/v1/strategy_inputs.h"
#include "generator/generator_error.h"

namespace generator {

// UnsupportedInput "not yet implemented: Currently only greedy sampling is supported, got: "
// and the parameters, unless they ask for greedy decoding without beam search.
base::Result<void, GeneratorError> check_greedy_only(const SamplingParams& params);

base::async::Task<base::Result<void, GeneratorError>> speculative_decode(StrategyInputs inputs,
                                                                         std::uint64_t draft_length);

}  // namespace generator
