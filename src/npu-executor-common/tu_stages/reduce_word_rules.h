// What the reduce stages of a tensor-unit pass (the global adder tree and the local vector
// reduce tree) share about their 32-bit words: the canonical float (a subnormal becomes the
// zero of its sign, every NaN 0x7FC00000), the saturating 32-bit sum, and the refusal of a
// contraction mode for an element type. Their extremum rules differ and stay in each stage.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/report.h"

namespace npu_ir_common {
class ElementType;
}

namespace npu_executor_common {

inline float canonical_f32(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  if ((bits & 0x7FFFFFFFU) > 0x7F800000U) return std::bit_cast<float>(0x7FC00000U);
  if ((bits & 0x7F800000U) == 0) return std::bit_cast<float>(bits & 0x80000000U);
  return value;
}

inline int32_t saturating_add_i32(int32_t acc, int32_t x) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(int64_t{acc} + x, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// "unsupported contraction {} for element type {}".
base::Report unsupported_contraction(std::string_view mode, const npu_ir_common::ElementType& type);

}  // namespace npu_executor_common
