// The acceptance of speculative decoding: which of the draft model's k candidates stand after
// the target model scored the current token and all candidates in one step. Candidate i is
// accepted while p / q >= its random ratio (p the target's probability of it at row i, q the
// draft's); the longest accepted prefix is kept and one token of the target's own follows,
// from the residual max(p - q, 0) of the first rejected row, or from the target's last row
// when every candidate stood. The result is cut after its first EOS id.
//
// The random ratios, and the draw of the extra token when it is not greedy, come from a
// Xoshiro256++ generator set to the same fixed state for every iteration of every request: the
// engine's contract, kept knowingly although it makes the ratios the same k values each time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "generator/tensor/array_view.h"

namespace generator {

struct SpeculativeSamplingOutput {
  // Accepted candidates, then the extra token, cut after the first EOS id; never empty.
  std::vector<std::int32_t> valid_tokens;
  // The length of the accepted prefix (also counting candidates after the cut).
  std::uint64_t n_matches = 0;
  bool is_end = false;
};

// k uniform values in [0, 1) from the fixed generator state.
std::vector<float> speculative_random_ratios(std::uint64_t k);

// `candidate_distributions` are the draft's logits [1, positions, vocabulary] of each
// candidate's step (the candidate's row at position 0), `target_distribution` the target's
// [1, k + 1, vocabulary]; all are overwritten with their softmax. A broken shape stops.
SpeculativeSamplingOutput speculative_sampling(std::span<const std::int32_t> candidate_ids,
                                               std::span<const ArrayView<float, 3>> candidate_distributions,
                                               ArrayView<float, 3> target_distribution,
                                               std::span<const float> random_ratios,
                                               std::span<const std::int32_t> eos_token_ids, bool greedy_final_token);

}  // namespace generator
