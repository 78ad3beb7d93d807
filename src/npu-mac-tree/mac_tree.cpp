/*
 * Runs a multiply-accumulate tree over two equally long spans, and a float adder tree over a
 * vector of fixed width. mac_tree first calls check_request, which validates the lengths and turns
 * their ratio into a shift, then accepted_mac_tree, which relies on those checks. bf16 input with
 * suitable options takes the native routine; everything else is packed into 16-bit words for
 * mac_tree_entry. The templates are instantiated explicitly near the end for three element types,
 * so a further type needs its own instantiations there.
 */
#include "npu-mac-tree/mac_tree.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "npu-mac-tree/native_bf16.h"

namespace npu_mac_tree {

namespace e = npu_virtual_platform::mac_tree_error;
using npu_virtual_platform::kFpAccWidth;
using npu_virtual_platform::kMaxWords;

namespace {

// The operand as the tree's 16-bit words: two FP8 codes a word (element 2k in the low byte of
// word k; the high byte of a last, odd element is 0), or one bf16 each.
template <MacTreeElement T>
size_t pack_words(std::span<const T> elements, std::array<uint16_t, kMaxWords>& words) {
  // The return value is the number of words used. Neither branch checks the length, so the
  // elements must already fit in kMaxWords words.
  if constexpr (kMacTypeOf<T> == MacType::Bf16) {
    std::transform(elements.begin(), elements.end(), words.begin(), [](T x) { return x.bits; });
    return elements.size();
  } else {
    // Little-endian words hold element 2k in their low byte.
    static_assert(std::endian::native == std::endian::little && sizeof(T) == 1);
    // Cleared first because the copy writes only the element bytes: 5 elements fill two words and
    // the low byte of a third, whose high byte must read 0. The count rounds up to match, (5 + 1)
    // / 2 = 3.
    words.fill(0);
    std::memcpy(words.data(), elements.data(), elements.size());
    return (elements.size() + 1) / 2;
  }
}

float to_float(uint32_t word) { return std::bit_cast<float>(word); }

// The native routine is passed none of the options, so it is used only for this one combination;
// any other setting goes to mac_tree_entry, which receives all three.
constexpr bool native_options(const MacTreeOptions& options) {
  return options.contraction_by_max == 0 && !options.fp_ieee_nan_multiplication &&
         options.fxp_shift_rounding_mode == FxpShiftRoundingMode::AwayFromZero;
}

}  // namespace

// Returns the base-2 logarithm of inputs per output: 64 elements for 8 outputs have ratio 8 and
// give 3, provided the type's capacity allows 64. The order of the checks decides which error a
// request with several faults gets.
template <MacTreeElement T>
base::Result<uint8_t, MacTreeError> check_request(size_t lhs_len, size_t rhs_len, size_t output_len) {
  constexpr size_t kCapacity = npu_virtual_platform::max_elements(kMacTypeOf<T>);
  if (lhs_len != rhs_len) return base::unexpected(e::LengthMismatch{lhs_len, rhs_len});
  if (output_len == 0) return base::unexpected(e::ZeroOutputLen{});
  if (output_len > kFpAccWidth) return base::unexpected(e::OutputLenTooLarge{output_len});
  // The zero test above keeps this remainder and the division below defined.
  if (lhs_len % output_len != 0) return base::unexpected(e::NotMultipleOfOutputLen{lhs_len, output_len});
  const size_t ratio = lhs_len / output_len;
  // Empty operands are refused here, since their ratio is 0 and 0 has no single bit set.
  if (!std::has_single_bit(ratio)) return base::unexpected(e::RatioNotPowerOfTwo{ratio});
  // The tree's own capacity last, so that a request the shape checks refuse is refused for that.
  if (lhs_len > kCapacity) return base::unexpected(e::InputTooLong{lhs_len, kCapacity});
  return static_cast<uint8_t>(std::countr_zero(ratio));
}

// Expects spans of equal length that check_request has accepted, with the shift it returned.
// Neither is tested again, and longer spans would overrun the word arrays.
template <MacTreeElement T>
base::Result<MacTreeOutput, MacTreeError> accepted_mac_tree(std::span<const T> lhs, std::span<const T> rhs,
                                                            uint8_t shift, const MacTreeOptions& options) {
  constexpr MacType kType = kMacTypeOf<T>;
  if constexpr (kType == MacType::Bf16) {
    if (native_options(options)) {
      MacTreeOutput output{};
      native_bf16_block_words(lhs.data(), rhs.data(), lhs.size(), 1, shift, output.size(), output.data());
      return output;
    }
  }
  // Left uninitialised: pack_words sets at least the words it counts, and only that count is
  // passed on. The count for the rhs is ignored because both spans have the same length.
  std::array<uint16_t, kMaxWords> lhs_words;
  std::array<uint16_t, kMaxWords> rhs_words;
  const size_t words = pack_words(lhs, lhs_words);
  pack_words(rhs, rhs_words);
  MacTreeOutput output{};
  base::Result<void, MacTreeError> done = npu_virtual_platform::mac_tree_entry<kType>(
      lhs_words.data(), rhs_words.data(), static_cast<int64_t>(words), output, shift, options.contraction_by_max,
      options.fp_ieee_nan_multiplication, static_cast<uint8_t>(options.fxp_shift_rounding_mode));
  // The output is filled through a reference, so it is returned only once the call has reported
  // success.
  if (!done) return base::unexpected(std::move(done).error());
  return output;
}

template <MacTreeElement T>
base::Result<MacTreeOutput, MacTreeError> mac_tree(std::span<const T> lhs, std::span<const T> rhs, size_t output_len,
                                                   const MacTreeOptions& options) {
  const uint8_t shift = VL_TRY(check_request<T>(lhs.size(), rhs.size(), output_len));
  return accepted_mac_tree<T>(lhs, rhs, shift, options);
}

template base::Result<uint8_t, MacTreeError> check_request<npu_ir_common::f8_e4>(size_t, size_t, size_t);
template base::Result<uint8_t, MacTreeError> check_request<npu_ir_common::f8_e5>(size_t, size_t, size_t);
template base::Result<uint8_t, MacTreeError> check_request<npu_ir_common::bf16>(size_t, size_t, size_t);
#define VL_ACCEPTED_MAC_TREE(T)                                                                                 \
  template base::Result<MacTreeOutput, MacTreeError> accepted_mac_tree(std::span<const T>, std::span<const T>, \
                                                                       uint8_t, const MacTreeOptions&);
VL_ACCEPTED_MAC_TREE(npu_ir_common::f8_e4)
VL_ACCEPTED_MAC_TREE(npu_ir_common::f8_e5)
VL_ACCEPTED_MAC_TREE(npu_ir_common::bf16)
#undef VL_ACCEPTED_MAC_TREE
template base::Result<MacTreeOutput, MacTreeError> mac_tree(std::span<const npu_ir_common::f8_e4>,
                                                            std::span<const npu_ir_common::f8_e4>, size_t,
                                                            const MacTreeOptions&);
template base::Result<MacTreeOutput, MacTreeError> mac_tree(std::span<const npu_ir_common::f8_e5>,
                                                            std::span<const npu_ir_common::f8_e5>, size_t,
                                                            const MacTreeOptions&);
template base::Result<MacTreeOutput, MacTreeError> mac_tree(std::span<const npu_ir_common::bf16>,
                                                            std::span<const npu_ir_common::bf16>, size_t,
                                                            const MacTreeOptions&);

// Takes exactly kNumVeFpMaxAccessWidth values and returns as many, whatever the group size. A
// group size from 1 up to that width is accepted.
base::Result<std::vector<float>, MacTreeError> ve_fp_adder_tree(std::span<const float> values, unsigned group_size,
                                                                uint8_t fxp_shift_rounding_mode) {
  using npu_virtual_platform::kNumVeFpMaxAccessWidth;
  if (values.size() != kNumVeFpMaxAccessWidth) return base::unexpected(e::AdderInputLength{values.size()});
  if (group_size == 0 || group_size > kNumVeFpMaxAccessWidth) {
    return base::unexpected(e::AdderGroupSize{group_size});
  }
  // The mode arrives as a raw number, so its range is checked before the cast to the enum below.
  if (fxp_shift_rounding_mode >= npu_virtual_platform::kRoundingModeCount) {
    return base::unexpected(e::UnknownRoundingMode{fxp_shift_rounding_mode});
  }
  std::array<uint32_t, kNumVeFpMaxAccessWidth> words;
  // The tree works on bit patterns, so each float is reinterpreted rather than converted to an
  // integer. The length check above ensures that every word is set.
  std::transform(values.begin(), values.end(), words.begin(), [](float x) { return std::bit_cast<uint32_t>(x); });
  const std::array<uint32_t, kNumVeFpMaxAccessWidth> sums = npu_virtual_platform::custom_float_adder_tree(
      words, group_size, static_cast<FxpShiftRoundingMode>(fxp_shift_rounding_mode));
  std::vector<float> out(kNumVeFpMaxAccessWidth);
  std::transform(sums.begin(), sums.end(), out.begin(), to_float);
  return out;
}

}  // namespace npu_mac_tree
