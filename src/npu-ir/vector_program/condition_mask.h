// The mask of a branch's condition: for each element of the condition's lhs, in row-major
// order, whether it compares with the constant rhs as the operator demands. The rhs decides
// whether the 32-bit words are read as f32 or as i32 (vector-ops-common/alu_compare.h); a
// tensor rhs has no mask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_ir {

// A read-only n-dimensional view of 32-bit words: the word at the all-zero index, and each
// axis's length and stride (in words, of any sign).
struct WordView {
  const uint32_t* origin = nullptr;
  std::span<const size_t> lengths;
  std::span<const int64_t> strides;
};

// One byte per element, 1 where the condition holds.
base::Result<std::vector<uint8_t>, base::Report> condition_mask(const WordView& lhs, const Condition& condition);

}  // namespace npu_ir
