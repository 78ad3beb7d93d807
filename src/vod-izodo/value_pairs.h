// Text of value pairs for trace messages: 32 pairs a line, each line led by the number of
// its first pair: "\n0:\t(a,b), (c,d), ..." with the separator between pair texts.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/nd_view.h"

namespace vod_izodo {

template <std::ranges::input_range Pairs>
std::string format_value_pairs(Pairs&& pairs, std::string_view separator) {
  std::string text;
  size_t number = 0;
  for (const auto& [first, second] : pairs) {
    static_assert(std::integral<std::remove_cvref_t<decltype(first)>> &&
                  std::integral<std::remove_cvref_t<decltype(second)>>);
    if (number != 0) text += separator;
    if (number % 32 == 0) fmt::format_to(std::back_inserter(text), "\n{}:\t", number);
    fmt::format_to(std::back_inserter(text), "({},{}), ", first, second);
    ++number;
  }
  return text;
}

// The elements of two views walked side by side in row-major order; views of different
// element counts stop with the lock-step text.
std::string pairs_to_string(base::NdView<int32_t> first, base::NdView<int32_t> second, std::string_view separator);

}  // namespace vod_izodo
