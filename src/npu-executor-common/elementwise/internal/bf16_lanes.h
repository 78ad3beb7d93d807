// The saturating f32 -> bf16 narrowing of the Cast (f32_to_bf16_saturating in
// npu-ir-common/element/scalar_half.h) on dense runs, eight lanes at a time with AVX2. The
// compiler's vectors of the element function spend about twice the instructions (its three
// selects become masks and blends of each 32-bit lane), which on one thread costs more than
// the memory traffic of a large cast.
#pragma once

#include <cstddef>

namespace npu_executor_common::bf16_lanes {

// The bf16 codes of the first of `n` f32 at `in` written at `out`, 16 a step: the number
// written (0 on a processor without AVX2); the element function takes the rest.
ptrdiff_t narrow_saturating(std::byte* out, const std::byte* in, ptrdiff_t n);

// The same in whole 64-byte lines of 32 codes, `out` at a 64-byte boundary, stored around the
// caches as zip's streamed runs store (the caller orders the stores after).
ptrdiff_t narrow_saturating_streamed(std::byte* out, const std::byte* in, ptrdiff_t n);

// The lanes of an element function for zip's dense unary runs.
struct SaturatingLanes {
  ptrdiff_t run(std::byte* out, const std::byte* in, ptrdiff_t n) const { return narrow_saturating(out, in, n); }
  ptrdiff_t run_streamed(std::byte* out, const std::byte* in, ptrdiff_t n) const {
    return narrow_saturating_streamed(out, in, n);
  }
};

}  // namespace npu_executor_common::bf16_lanes
