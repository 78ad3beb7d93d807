// The native bf16 MAC tree: the MAC tree's bf16 sum with the default options (a zero factor
// wins over NaN and infinity, alignment rounds half away from zero) as a fixed-size,
// allocation-free computation of up to 32 products in groups of 2^shift. Its words equal
// those of the general MAC_TYPE 4 pass with these options.
//
// Two forms with bit-identical results: a scalar one and a vectorised one (AVX2); the host
// interface uses the vectorised form when the processor has AVX2, detected once.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "npu-ir-common/element/scalar_half.h"
#include "npu-virtual-platform/mac_tree_stages.h"
#include "npu-virtual-platform/special_value.h"

namespace npu_mac_tree {

using npu_virtual_platform::kFpAccWidth;
using npu_virtual_platform::MacTreeWords;
using npu_virtual_platform::SpecialValue;

using Bf16Lanes = std::array<uint16_t, kFpAccWidth>;
using LaneClasses = std::array<SpecialValue, kFpAccWidth>;

// The output words (group g at g, zero from 32 >> shift on) and the group classes.
struct NativeBf16Result {
  MacTreeWords words{};
  LaneClasses groups{};
  friend bool operator==(const NativeBf16Result&, const NativeBf16Result&) = default;
};

// lhs and rhs hold at most 32 elements each, the missing ones +0; shift is 0-5. A non-zero
// contraction_by_max stops with "not yet implemented" (the host interface never sends one).
NativeBf16Result native_bf16_mac_tree(std::span<const uint16_t> lhs, std::span<const uint16_t> rhs, unsigned shift,
                                      uint8_t contraction_by_max);
// The same with AVX2; stops when the processor lacks it.
NativeBf16Result native_bf16_mac_tree_vectorized(std::span<const uint16_t> lhs, std::span<const uint16_t> rhs,
                                                 unsigned shift, uint8_t contraction_by_max);
bool native_bf16_vectorized_supported();
// The vectorised form where the processor has AVX2, else the scalar one.
NativeBf16Result native_bf16_mac_tree_best(std::span<const uint16_t> lhs, std::span<const uint16_t> rhs, unsigned shift,
                                           uint8_t contraction_by_max);
// The best form's words for consecutive requests of `length` elements per operand (request b
// from element b x length on, each padded with +0 to 32; `blocks` of them), with a length of
// at most 32 and a shift of 0-5 the caller checked: the first `count` words of request b, as
// f32 values, at out + b x count. The same words as native_bf16_mac_tree without its checks
// and group classes; with AVX2, a request without an infinite or NaN operand takes a shorter
// path of the same words.
void native_bf16_block_words(const npu_ir_common::bf16* lhs, const npu_ir_common::bf16* rhs, size_t length,
                             size_t blocks, unsigned shift, size_t count, float* out);

// The scalar form's parts. The class of each element (exponent field 0, subnormals
// included, is Zero).
LaneClasses classify_bf16_lanes(const Bf16Lanes& values);
// The computed word of each group of 2^shift products, products flagged zero left out.
MacTreeWords native_align_and_sum(const Bf16Lanes& lhs, const Bf16Lanes& rhs, unsigned shift,
                                  const std::array<bool, kFpAccWidth>& zero_products);

namespace native_bf16_detail {
// The operands padded with +0 to 32 elements; more than 32 stops (index out of range). A
// shift above 5 or a non-zero contraction_by_max stops.
void load_operands(std::span<const uint16_t> lhs, std::span<const uint16_t> rhs, unsigned shift,
                   uint8_t contraction_by_max, Bf16Lanes& lhs_lanes, Bf16Lanes& rhs_lanes);
// Both forms on loaded operands.
NativeBf16Result scalar_lanes(const Bf16Lanes& lhs, const Bf16Lanes& rhs, unsigned shift);
void vectorized_block_words(const npu_ir_common::bf16* lhs, const npu_ir_common::bf16* rhs, size_t length,
                            size_t blocks, unsigned shift, size_t count, float* out);
}  // namespace native_bf16_detail

}  // namespace npu_mac_tree
