// The MAC tree's host interface: one call per operand format, with two operand vectors, the
// number of outputs wanted and the dot-product engine's three options, giving 32 f32 values
// of which the first `output_len` are the results. The request's shape is checked and
// refused with an error when the tree cannot serve it: operands of different lengths or
// longer than the tree's arrays (64 FP8 or 32 bf16 elements), an output count of 0 or above
// 32, or a length that is not a power-of-two multiple of the output count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-virtual-platform/fused_multiply_adder_tree.h"

namespace npu_mac_tree {

using npu_virtual_platform::FxpShiftRoundingMode;
using npu_virtual_platform::MacTreeError;
using npu_virtual_platform::MacTreeOutput;
using npu_virtual_platform::MacType;

// The dot-product engine's options, passed through unchanged.
struct MacTreeOptions {
  uint8_t contraction_by_max = 0;  // 0: sum of products, else the maximum of the participating lhs values
  bool fp_ieee_nan_multiplication = false;
  FxpShiftRoundingMode fxp_shift_rounding_mode = FxpShiftRoundingMode::AwayFromZero;
  friend bool operator==(const MacTreeOptions&, const MacTreeOptions&) = default;
};
VL_RECORD(MacTreeOptions, "MacTreeOptions", contraction_by_max, fp_ieee_nan_multiplication, fxp_shift_rounding_mode)

template <class T>
concept MacTreeElement = std::same_as<T, npu_ir_common::f8_e4> || std::same_as<T, npu_ir_common::f8_e5> ||
                         std::same_as<T, npu_ir_common::bf16>;

template <MacTreeElement T>
inline constexpr MacType kMacTypeOf = std::same_as<T, npu_ir_common::f8_e4>   ? MacType::E4m3
                                      : std::same_as<T, npu_ir_common::f8_e5> ? MacType::E5m2
                                                                              : MacType::Bf16;

// The shape checks of a request of `len` elements per operand for `output_len` outputs, in
// this order: equal lengths, an output count from 1 to 32, a length that is a multiple of it
// by a power of two, then the tree's capacity; the base-2 logarithm of the group size when
// the tree can serve it.
template <MacTreeElement T>
base::Result<uint8_t, MacTreeError> check_request(size_t lhs_len, size_t rhs_len, size_t output_len);

// Groups of len / output_len consecutive products (or values), one output each. bf16 with
// the default options takes the native path, which gives the same words.
template <MacTreeElement T>
base::Result<MacTreeOutput, MacTreeError> mac_tree(std::span<const T> lhs, std::span<const T> rhs, size_t output_len,
                                                   const MacTreeOptions& options);

// mac_tree on a request check_request accepted, given the logarithm it returned: the same
// results without the shape checks, for callers that check one shape once for many calls.
template <MacTreeElement T>
base::Result<MacTreeOutput, MacTreeError> accepted_mac_tree(std::span<const T> lhs, std::span<const T> rhs,
                                                            uint8_t shift, const MacTreeOptions& options);

inline constexpr auto mac_tree_f8_e4 = &mac_tree<npu_ir_common::f8_e4>;
inline constexpr auto mac_tree_f8_e5 = &mac_tree<npu_ir_common::f8_e5>;
inline constexpr auto mac_tree_bf16 = &mac_tree<npu_ir_common::bf16>;

// The vector engine's float adder tree on exactly four bf16-range values in f32 layout,
// added in groups of `group_size` (1-4; the last group may be shorter). Output g belongs to
// group g; outputs past the last group are +0.
base::Result<std::vector<float>, MacTreeError> ve_fp_adder_tree(std::span<const float> values, unsigned group_size,
                                                                uint8_t fxp_shift_rounding_mode);

}  // namespace npu_mac_tree
