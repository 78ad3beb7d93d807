// The token choice of random sampling: a weighted draw over a row of probabilities. The
// weights are summed in index order in f32 to W; one uniform value u of 23 bits gives the point
// c = u * W (always below W), and the token is the number of running sums p[0] + ... + p[i],
// i < n - 1, that are at most c. A token of probability 0 is never drawn.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "generator/generator_error.h"

namespace generator {

// InternalError for a row that cannot be drawn from (empty, a negative or NaN weight, all
// weights zero, an infinite total) and for an index of 2^31 or more; an error of the sample
// only.
base::Result<std::int32_t, GeneratorError> draw_token(std::span<const float> probabilities, std::uint32_t word);

}  // namespace generator
