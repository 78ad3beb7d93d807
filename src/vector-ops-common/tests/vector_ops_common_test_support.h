// Small helpers shared by the vector operation tests.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/json_parse.h"
#include "base/json_read.h"

namespace vector_ops_common::ops_test {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

inline uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// The value of a JSON text, or why it is not one.
template <class T>
base::Result<T, base::json::ReadError> read_text(std::string_view text) {
  return base::json::read<T>(base::json::parse(text).value().root());
}

}  // namespace vector_ops_common::ops_test
