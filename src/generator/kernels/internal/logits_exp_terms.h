// The exponential of the logits kernels, in f32: x = k ln 2 + r with k = round(x / ln 2) and
// |r| <= ln 2 / 2 (ln 2 split in two so that k times the first part is exact), exp(r) by a
// polynomial of degree 7 (the minimax coefficients of the Cephes library's expf), and 2^k as two
// factors 2^(k/2) and 2^(k - k/2), each a normal float for every k of the clamped range, so that
// a result below 2^-126 rounds once, to a subnormal, and one above the largest float is
// infinite. Arguments are
// clamped to [-104, 89], beyond which the result is 0 or infinite anyway. Within about one unit
// in the last place of the exact value.
#pragma once

#include <array>

namespace generator::logits_lanes {

inline constexpr float kExpLowest = -104.0F;
inline constexpr float kExpHighest = 89.0F;
// 1.5 x 2^23: adding it rounds a float of magnitude below 2^22 to an integer held in the low
// bits of its representation.
inline constexpr float kRoundingShift = 12582912.0F;
inline constexpr float kLog2e = 1.44269504088896341F;
inline constexpr float kLn2High = 0.693359375F;
inline constexpr float kLn2Low = -2.12194440e-4F;
// p(r), Horner's order; exp(r) = p(r) r^2 + r + 1.
inline constexpr std::array<float, 6> kExpPolynomial = {1.9875691500e-4F, 1.3981999507e-3F, 8.3334519073e-3F,
                                                        4.1665795894e-2F, 1.6666665459e-1F, 5.0000001201e-1F};

}  // namespace generator::logits_lanes
