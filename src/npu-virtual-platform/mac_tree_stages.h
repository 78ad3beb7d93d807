// The three stages of one pass of the floating-point MAC tree, one instance per MAC type:
//   the special-value pass: the class of every product (sum) or element (maximum), reduced
//     per group of 2^shift with the tree's own shape, and the mask of zero products;
//   the multiply-accumulate path: the shared multiplier array's products of each group,
//     aligned to the group's largest exponent, added in fixed point and normalised;
//   the contraction-by-maximum path: the largest participating value of each group.
// Operands are spans of 16-bit words (two FP8 elements or one bf16 each), at most 32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "npu-virtual-platform/fixed_point_adder.h"
#include "npu-virtual-platform/mac_type.h"
#include "npu-virtual-platform/special_value.h"

namespace npu_virtual_platform {

// The number of outputs of one pass (FP_ACC_WIDTH).
inline constexpr size_t kFpAccWidth = 32;
using MacTreeWords = std::array<uint32_t, kFpAccWidth>;

struct SpecialValuePass {
  SpecialValues groups;
  ZeroProductMask zero_product_mask;
};

// Sum (contraction_by_max 0): the class of product i from lhs element i and rhs element i by
// the product rule of `ieee`, its bit set in the mask when Zero, then `shift` levels of the
// addition rule. Maximum: the class of lhs element i, Finite where rhs element i is zero
// (it does not take part), then the maximum rule; the mask stays clear.
template <MacType Type>
SpecialValuePass special_value_pass(int contraction_by_max, std::span<const uint16_t> lhs,
                                    std::span<const uint16_t> rhs, unsigned shift, bool ieee);

// The computed words of the groups of 2^shift products; words past the last output are 0.
template <MacType Type>
MacTreeWords mac_sum_path(std::span<const uint16_t> lhs, std::span<const uint16_t> rhs, ZeroProductMask mask,
                          unsigned shift, FxpShiftRoundingMode mode);

struct MaxPathResult {
  MacTreeWords words{};
  size_t count = 0;
};

// The largest participating lhs element of each group of 2^shift elements, as bf16 widened
// to f32; an element takes part where the rhs element is non-zero, and a group without one
// gives -infinity. At most 32 results (the first 32 groups).
template <MacType Type>
MaxPathResult mac_max_path(std::span<const uint16_t> lhs, std::span<const uint16_t> rhs, unsigned shift);

// The order of bf16 patterns in a maximum: sign and magnitude, +0 above -0; distinct
// patterns never tie.
constexpr bool bf16_above(uint16_t candidate, uint16_t current) {
  const bool candidate_negative = (candidate & 0x8000) != 0;
  const bool current_negative = (current & 0x8000) != 0;
  if (!candidate_negative) return current_negative || candidate > current;
  return current_negative && candidate < current;
}

#define VL_MAC_TREE_STAGE_INSTANCES(PREFIX, TYPE)                                                                      \
  PREFIX template SpecialValuePass special_value_pass<TYPE>(int, std::span<const uint16_t>, std::span<const uint16_t>, \
                                                            unsigned, bool);                                           \
  PREFIX template MacTreeWords mac_sum_path<TYPE>(std::span<const uint16_t>, std::span<const uint16_t>,                \
                                                  ZeroProductMask, unsigned, FxpShiftRoundingMode);                    \
  PREFIX template MaxPathResult mac_max_path<TYPE>(std::span<const uint16_t>, std::span<const uint16_t>, unsigned);

VL_MAC_TREE_STAGE_INSTANCES(extern, MacType::E4m3)
VL_MAC_TREE_STAGE_INSTANCES(extern, MacType::E5m2)
VL_MAC_TREE_STAGE_INSTANCES(extern, MacType::Bf16)

}  // namespace npu_virtual_platform
