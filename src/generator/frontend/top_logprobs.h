// The log probabilities reported with a decided token.
#pragma once

#include <cstdint>
#include <span>

#include "generator/request_output.h"

namespace generator {

// The `n` most probable tokens of the probability row in descending order (an equal
// probability does not displace a token already listed, so ties keep ascending ids), then
// `chosen` when it is not among them; each with the natural logarithm of its probability.
// `chosen` must lie in the row.
PositionLogprobs top_logprobs(std::span<const float> probabilities, std::uint64_t n, std::uint32_t chosen);

}  // namespace generator
