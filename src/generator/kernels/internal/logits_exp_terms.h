// The constants of the logits kernels' exponential: x = k ln 2 + r with k = round(x / ln 2) and
// |r| <= ln 2 / 2, exp(r) by its Taylor series to the 11th power (about 1e-14 relative, far
// below an f32 unit), 2^k put into the exponent bits. Arguments are clamped to [-110, 89],
// beyond which the f32 result is 0 or infinite anyway.
#pragma once

#include <array>

namespace generator::logits_lanes {

inline constexpr double kExpLowest = -110.0;
inline constexpr double kExpHighest = 89.0;
// 1.5 x 2^52: adding it rounds a double of magnitude below 2^51 to an integer held in the low
// bits of its representation.
inline constexpr double kRoundingShift = 6755399441055744.0;
inline constexpr double kLog2e = 1.4426950408889634;
// ln 2 split so that k x the high part is exact for |k| < 2^20.
inline constexpr double kLn2High = 0.693145751953125;
inline constexpr double kLn2Low = 1.4286068203094173e-06;
// 1/11!, 1/10!, ..., 1/1!, 1: Horner's order.
inline constexpr std::array<double, 12> kExpTaylor = {
    2.505210838544172e-08, 2.755731922398589e-07, 2.755731922398589e-06, 2.48015873015873e-05,
    1.984126984126984e-04, 1.388888888888889e-03, 8.333333333333333e-03, 4.166666666666666e-02,
    1.666666666666667e-01, 0.5,                   1.0,                   1.0};

}  // namespace generator::logits_lanes
