// Beam search: W beams (`best_of`) travel together, one prefill for the prompt and then one
// decode per step with one new token per beam. Each step scores every beam's continuations
// (log-softmax of the last position unless the model's logits already are log-probabilities,
// then the processors, plus the beam's score), takes the 2W best candidates with a heap and
// lets the selector file EOS candidates as finished hypotheses and choose the next beams. The
// beams share the KV-cache blocks of their common history; a block that no selected beam
// refers to any more is given back with the next decode. The chosen sequence reaches the sink
// in one push at the end, without logprob lists.
#pragma once

#include <cstdint>
#include <optional>

#include "base/async/task.h"
#include "base/result.h"
#include "generator/frontend/v1/strategy_inputs.h"
#include "generator/generator_error.h"

namespace generator {

struct BeamModel {
  bool is_log_softmaxed_prefill = false;
  bool is_log_softmaxed_decode = false;
  // Only the first this many logits of a row are real tokens.
  std::optional<std::uint64_t> unpadded_vocab_size;
};

base::async::Task<base::Result<void, GeneratorError>> beam_search(StrategyInputs inputs, BeamModel model);

// The `count` best of `scores` (flat candidates), in descending score order; among equal
// scores the lower index ranks first and is the one kept at the edge.
std::vector<std::pair<float, std::int64_t>> best_candidates(std::span<const float> scores, std::uint64_t count);

}  // namespace generator
