/*
 * Turns one random word into a token index by walking the running sums of the weights until they
 * pass a scaled random point. Rows that cannot be drawn from are refused before the word is used.
 */
#include "generator/frontend/v1/weighted_draw.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "generator/frontend/v1/sampling_rng.h"

namespace generator {

namespace {

base::Result<std::int32_t, GeneratorError> undrawable(std::string_view why) {
  return base::unexpected(
      GeneratorError(generator_error::InternalError{fmt::format("Could not sample a token: {}", why)}));
}

}  // namespace

base::Result<std::int32_t, GeneratorError> draw_token(std::span<const float> probabilities, std::uint32_t word) {
  if (probabilities.empty()) return undrawable("No weights provided in distribution");
  float total = 0.0F;
  for (const float weight : probabilities) {
    // Written as a negated comparison so that NaN, which compares false with everything, is caught
    // along with negative weights.
    if (!(weight >= 0.0F)) return undrawable("A weight is invalid in distribution");
    total += weight;
  }
  if (total == 0.0F) return undrawable("All weights are zero in distribution");
  if (std::isinf(total)) return undrawable("The total weight of the distribution is infinite");
  const float chosen = unit_float_of(word) * total;
  // The running sums grow monotonically, so the count of those at most `chosen` is the index
  // of the first one above it.
  const std::size_t last = probabilities.size() - 1;
  std::size_t index = 0;
  float running = 0.0F;
  for (; index < last; ++index) {
    running += probabilities[index];
    // Strictly above, so that a leading zero weight is skipped even when `chosen` is 0: weights 0
    // and 1 then give index 1.
    if (running > chosen) break;
  }
  if (index > std::size_t{std::numeric_limits<std::int32_t>::max()}) {
    return base::unexpected(
        GeneratorError(generator_error::InternalError{fmt::format("Could not convert {} into a Token ID", index)}));
  }
  return static_cast<std::int32_t>(index);
}

}  // namespace generator
