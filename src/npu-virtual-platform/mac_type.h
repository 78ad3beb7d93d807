// The three operand formats of the floating-point MAC tree (its MAC_TYPE), with the one
// table of what distinguishes their trees. Everything else is shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "npu-ir-common/element/scalar_float8.h"
#include "npu-virtual-platform/shared_mul_array.h"
#include "npu-virtual-platform/special_value.h"

namespace npu_virtual_platform {

// The number is the tree's MAC_TYPE.
enum class MacType : uint8_t { E4m3 = 2, E5m2 = 3, Bf16 = 4 };
VL_ENUM(MacType, E4m3, E5m2, Bf16)

struct MacTypeInfo {
  MacType type;
  // Elements per 16-bit input word: two FP8 (element 2k in the low byte of word k) or one bf16.
  unsigned elements_per_word;
  SpecialValue (*classify)(uint16_t element);
  uint32_t (*build_word)(uint16_t word);
  // The normalisation constant: 162 minus twice the element format's exponent bias.
  int32_t normalise_constant;
  // The bf16 value an element takes part with in a contraction by maximum: FP8 decoded
  // exactly (every NaN to 0x7FC0), bf16 with subnormals flushed to the zero of their sign.
  uint16_t (*max_value)(uint16_t element);
};

namespace mac_type_detail {
constexpr uint16_t bf16_flush_subnormal(uint16_t element) {
  return (element & 0x7F80) == 0 ? static_cast<uint16_t>(element & 0x8000) : element;
}
constexpr uint16_t e4m3_max_value(uint16_t byte) {
  return static_cast<uint16_t>(npu_ir_common::float8_detail::kE4m3Table[byte & 0xFF] >> 16);
}
constexpr uint16_t e5m2_max_value(uint16_t byte) {
  return static_cast<uint16_t>(npu_ir_common::float8_detail::kE5m2Table[byte & 0xFF] >> 16);
}
}  // namespace mac_type_detail

inline constexpr std::array<MacTypeInfo, 3> kMacTypes = {{
    {MacType::E4m3, 2, e4m3_special_value, make_e4m3_pair_word, 148, mac_type_detail::e4m3_max_value},
    {MacType::E5m2, 2, e5m2_special_value, make_e5m2_pair_word, 132, mac_type_detail::e5m2_max_value},
    {MacType::Bf16, 1, bf16_special_value, make_bf16_word, -92, mac_type_detail::bf16_flush_subnormal},
}};

constexpr const MacTypeInfo& mac_type_info(MacType type) { return kMacTypes[static_cast<size_t>(type) - 2]; }

static_assert([] {
  for (size_t i = 0; i < kMacTypes.size(); ++i) {
    if (static_cast<size_t>(kMacTypes[i].type) != i + 2) return false;
  }
  return true;
}());

// The most 16-bit words per operand, and so the most elements: 64 FP8 or 32 bf16.
inline constexpr size_t kMaxWords = kBf16ArrayWidth;
constexpr size_t max_elements(MacType type) { return kMaxWords * mac_type_info(type).elements_per_word; }

// Element i of a word array of this type.
template <MacType Type>
constexpr uint16_t element_at(std::span<const uint16_t> words, size_t i) {
  if constexpr (mac_type_info(Type).elements_per_word == 2) {
    return static_cast<uint16_t>(words[i / 2] >> (8 * (i % 2)) & 0xFF);
  } else {
    return words[i];
  }
}

}  // namespace npu_virtual_platform
