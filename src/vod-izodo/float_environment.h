// Checks that let a float kernel take a shorter form computing the same bits: the float
// environment of the calling thread, and whether values hold infinities or NaNs.
#pragma once

#include <cstddef>
#include <span>

namespace vod_izodo {

// Whether the calling thread rounds to nearest and neither flushes subnormal results to
// zero nor reads subnormal operands as zero.
bool default_float_environment();
// Whether no value is infinite or NaN.
bool all_finite(std::span<const float> values);
// The same of the `count` f32 values at `at`, which may lie at any byte.
bool all_finite_bytes(const std::byte* at, std::size_t count);

}  // namespace vod_izodo
