// Small helpers shared by the ALU tests.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "base/nd_array.h"

namespace npu_alu::alu_test {

constexpr int32_t kHalf = 1 << 30;  // 0.5 in Q31

inline uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }
inline uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// The elements in row-major order.
template <class T>
std::vector<T> elements_of(const base::NdArray<T>& array) {
  return {array.elements().begin(), array.elements().end()};
}

}  // namespace npu_alu::alu_test
