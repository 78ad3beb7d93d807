/*
 * Decides how many draft candidates the target model confirms and picks the token that follows
 * them. `speculative_sampling` turns both models' logits into probabilities in place, compares
 * them candidate by candidate with the given ratios, then picks the extra token from one remaining
 * distribution, by maximum or by weighted draw. The generator is rebuilt for each use and not
 * shared, so the results depend on the arguments alone.
 */
#include "generator/frontend/v2/strategy/speculative_sampling.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "base/event.h"
#include "base/float_text.h"
#include "base/panic.h"
#include "base/xoshiro256.h"
#include "generator/kernels/logits_kernels.h"

namespace generator {

namespace {

constexpr std::string_view kSpeculativeTarget = "velmora_generator::frontend::v2::strategy::speculative";

// Returned by value in its starting state, so callers do not advance one another. The weighted
// draw of the extra token therefore uses the same unit value as the first ratio.
base::Xoshiro256pp fixed_generator() {
  return base::Xoshiro256pp({0x910a2dec89025cc1ULL, 0xbeeb8da1658eec67ULL, 0xf893a2eefb32555eULL,
                             0x71c18690ee42c90bULL});
}

// The shift keeps the top 23 bits as the mantissa of a float in [1, 2), and subtracting 1 moves it
// to [0, 1). If only the highest bit is set, the float is 1.5 and the result 0.5.
float fixed_unit_float(base::Xoshiro256pp& generator) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(generator.next() >> 41) | 0x3f800000U) - 1.0F;
}

void check_shape_eq(std::uint64_t left, std::uint64_t right) {
  if (left != right) base::panic_assert_eq_failed(fmt::format("{}", left), fmt::format("{}", right));
}

float& distribution_at(const ArrayView<float, 3>& view, std::uint64_t position, std::uint64_t token) {
  if (view.shape[0] == 0) base::panic_assertion_failed("index < dim");
  if (position >= view.shape[1]) {
    base::panic_index_out_of_bounds(fmt::format("{}", view.shape[1]), fmt::format("{}", position));
  }
  if (token >= view.shape[2]) base::panic_index_out_of_bounds(fmt::format("{}", view.shape[2]), fmt::format("{}", token));
  return view.at({0, position, token});
}

// The most probable index, the highest among equal maxima (the last of a stable ascending
// sort, where a NaN counts as not less).
std::uint64_t greedy_index(const std::vector<float>& distribution) {
  if (distribution.empty()) base::panic("the extra token's distribution is empty");
  std::uint64_t best = 0;
  for (std::uint64_t i = 1; i < distribution.size(); ++i) {
    if (!(distribution[i] < distribution[best])) best = i;
  }
  return best;
}

// The same walk as `draw_token`, but an undrawable row panics here where that one returns an
// error. Weights 0.2, 0.3, 0.5 and a point of 0.4 give index 1, as 0.5 is the first sum above it.
std::uint64_t fixed_weighted_index(const std::vector<float>& distribution) {
  if (distribution.empty()) base::panic("the extra token's distribution is empty");
  float total = 0.0F;
  for (const float weight : distribution) {
    if (!(weight >= 0.0F)) base::panic("the extra token's distribution has a negative or NaN weight");
    total += weight;
  }
  if (total == 0.0F) base::panic("the extra token's distribution has only zero weights");
  base::Xoshiro256pp generator = fixed_generator();
  const float chosen = fixed_unit_float(generator) * total;
  std::uint64_t index = 0;
  float running = 0.0F;
  for (; index + 1 < distribution.size(); ++index) {
    running += distribution[index];
    if (running > chosen) break;
  }
  return index;
}

}  // namespace

std::vector<float> speculative_random_ratios(std::uint64_t k) {
  base::Xoshiro256pp generator = fixed_generator();
  std::vector<float> ratios(k);
  for (float& ratio : ratios) ratio = fixed_unit_float(generator);
  return ratios;
}

SpeculativeSamplingOutput speculative_sampling(std::span<const std::int32_t> candidate_ids,
                                               std::span<const ArrayView<float, 3>> candidate_distributions,
                                               ArrayView<float, 3> target_distribution,
                                               std::span<const float> random_ratios,
                                               std::span<const std::int32_t> eos_token_ids, bool greedy_final_token) {
  const std::uint64_t k = candidate_ids.size();
  check_shape_eq(candidate_distributions.size(), k);
  check_shape_eq(target_distribution.shape[1], k + 1);
  check_shape_eq(target_distribution.shape[0], 1);
  // The acceptance test divides probabilities, so both sides must be normalised over the
  // vocabulary axis first.
  softmax_inplace(target_distribution, 2);
  for (const ArrayView<float, 3>& distribution : candidate_distributions) softmax_inplace(distribution, 2);

  SpeculativeSamplingOutput out;
  const std::uint64_t steps = std::min<std::uint64_t>(k, random_ratios.size());
  bool rejected = false;
  for (std::uint64_t i = 0; i < steps; ++i) {
    // A negative id becomes a huge unsigned one, -1 for example 4294967295, and is stopped by the
    // bounds check in `distribution_at`.
    const auto token = static_cast<std::uint64_t>(static_cast<std::uint32_t>(candidate_ids[i]));
    const float p = distribution_at(target_distribution, i, token);
    const float q = distribution_at(candidate_distributions[i], 0, token);
    const float ratio = p / q;
    VL_TRACE(kSpeculativeTarget, "draft idx: {}, token idx: {}, target_logit: {}, candidate_logit: {}, random_ratio: {}, ratio: {}",
             i, token, base::float_debug_text(p), base::float_debug_text(q), base::float_debug_text(random_ratios[i]),
             base::float_debug_text(ratio));
    // With p 0.3 and q 0.6 the ratio is 0.5: a random ratio of 0.4 accepts the candidate, 0.7
    // rejects it. The negated form also rejects a NaN from 0 / 0.
    if (!(ratio >= random_ratios[i])) {
      rejected = true;
      break;
    }
    out.valid_tokens.push_back(candidate_ids[i]);
  }
  // Taken before the extra token is added and before the EOS cut, because `iterate` derives the
  // number of KV columns to trim from it.
  out.n_matches = out.valid_tokens.size();
  const std::uint64_t vocab = target_distribution.shape[2];
  std::vector<float> distribution(vocab);
  if (!rejected) {
    // Row k is the target's prediction after the last candidate, which has no draft row to
    // subtract.
    for (std::uint64_t t = 0; t < vocab; ++t) distribution[t] = distribution_at(target_distribution, k, t);
  } else {
    const std::uint64_t s = out.n_matches;
    for (std::uint64_t t = 0; t < vocab; ++t) {
      // The target's value first, as above: operands of one expression are evaluated in no fixed order.
      const float target = distribution_at(target_distribution, s, t);
      const float residual = target - distribution_at(candidate_distributions[s], 0, t);
      // Target 0.5, 0.3, 0.2 against draft 0.2, 0.7, 0.1 leaves 0.3, 0, 0.1, which normalises to
      // 0.75, 0, 0.25: tokens the draft overrated cannot be drawn.
      distribution[t] = residual > 0.0F ? residual : 0.0F;
    }
    normalize_inplace(ArrayView<float, 1>{distribution.data(), {vocab}, {1}});
  }
  const std::uint64_t extra = greedy_final_token ? greedy_index(distribution) : fixed_weighted_index(distribution);
  out.valid_tokens.push_back(static_cast<std::int32_t>(extra));
  VL_TRACE(kSpeculativeTarget, "Speculative sampling final sampled idx was: {}, with value: {}", extra,
           base::float_debug_text(distribution[extra]));
  for (std::size_t n = 0; n < out.valid_tokens.size(); ++n) {
    // With EOS id 2, the tokens 5, 2, 9 are cut to 5, 2 while `n_matches` stays 2. An extra token
    // that is EOS ends the sample too.
    if (std::ranges::find(eos_token_ids, out.valid_tokens[n]) == eos_token_ids.end()) continue;
    VL_TRACE(kSpeculativeTarget, "<EOS> encountered at idx: {}", n);
    out.valid_tokens.resize(n + 1);
    out.is_end = true;
    break;
  }
  return out;
}

}  // namespace generator
