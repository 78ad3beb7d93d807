// The bit-exact model of one pass of the second-generation chip's floating-point
// dot-product engine (FloatingPointMacTree), one instance per MAC type, with its flat entry
// points, and the core of the vector engine's float adder tree.
//
// A pass reduces the element-wise products of two operand vectors (or, in a contraction by
// maximum, the participating values of the first) in groups of 2^shift to at most 32 f32
// results: special values first, then the multiply-accumulate or maximum path, then the
// merge of each group's class with its computed word.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.h"
#include "npu-virtual-platform/mac_tree_error.h"
#include "npu-virtual-platform/mac_tree_stages.h"

namespace npu_virtual_platform {

using MacTreeOutput = std::array<float, kFpAccWidth>;

struct FloatingPointMacTree {
  // Writes the first (elements >> shift) outputs and leaves the others as they are. The
  // operands are equally long, at most 32 words, and their products are a multiple of
  // 2^shift (the entry points check all of it).
  template <MacType Type>
  static void mac_tree_impl(int contraction_by_max, std::span<const uint16_t> lhs, std::span<const uint16_t> rhs,
                            unsigned shift, MacTreeOutput& output, bool fp_ieee_nan_multiplication,
                            FxpShiftRoundingMode fxp_shift_rounding_mode);
};

// The flat entry: `count` words of each operand. A negative count, a missing operand with a
// positive count, more than 32 words, an unknown rounding mode and groups that do not tile
// the products are refused before any work.
template <MacType Type>
base::Result<void, MacTreeError> mac_tree_entry(const uint16_t* lhs, const uint16_t* rhs, int64_t count,
                                                MacTreeOutput& output, uint8_t shift, uint8_t contraction_by_max,
                                                bool fp_ieee_nan_multiplication, uint8_t fxp_shift_rounding_mode);

inline constexpr auto mac_tree_entry_2 = &mac_tree_entry<MacType::E4m3>;
inline constexpr auto mac_tree_entry_3 = &mac_tree_entry<MacType::E5m2>;
inline constexpr auto mac_tree_entry_4 = &mac_tree_entry<MacType::Bf16>;

// The vector engine's float access width: its adder tree takes four values.
inline constexpr unsigned kNumVeFpMaxAccessWidth = 4;

// Four bf16-range values in f32 layout added in groups of `group_size` (1-4; the last group
// may be shorter), with the MAC tree's alignment, rounding and special-value rules. Output g
// belongs to group g; outputs past the last group are +0.
std::array<uint32_t, kNumVeFpMaxAccessWidth> custom_float_adder_tree(
    std::span<const uint32_t, kNumVeFpMaxAccessWidth> words, unsigned group_size, FxpShiftRoundingMode mode);

}  // namespace npu_virtual_platform
