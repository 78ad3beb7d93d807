// The 21 kinds of element type and the one table of their fixed properties. Every query that
// depends on the kind alone reads this table; nothing else lists the kinds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/reflect.h"

namespace npu_ir_common {

// The kind's number is its position.
VL_ENUM_CLASS(ElementKind, uint8_t, Float32, Bfloat16, Float16, Float8e4m3, Float8e5m2, Float64, Bool, RawInt4, RawInt5,
              RawInt8, RawInt9, RawUint8, RawInt16, RawInt32, RawInt64, Uint8, Int8, Int32, Int4, Int4Decoded,
              DoubleInt4)

// The width class by which typed kernels select their instance.
VL_ENUM_CLASS(BitWidth, uint8_t, OneBit, EightBits, SixteenBits, ThirtyTwoBits, SixtyFourBits, FourBits)

struct ElementKindInfo {
  ElementKind kind;
  std::string_view printed_name;
  bool quantized;
  // Bytes of one element; 0 when the kind refuses the query, with `size_refusal` as the text.
  uint8_t size_in_bytes;
  std::string_view size_refusal;
  // Bits of one element in a host buffer, and in code generation.
  uint8_t storage_bits;
  uint8_t codegen_bits;
  std::optional<BitWidth> bit_width;
  // The kind values accumulate in (quantized kinds carry their scales over to Int32).
  std::optional<ElementKind> accumulates_in;
  // The stored integers of a quantized kind: levels = code_max - code_min, and code_min is
  // the offset added to its zero point.
  int64_t code_min;
  int64_t code_max;
};

namespace element_kind_detail {

inline constexpr std::string_view kI4Refusal = "size_in_bytes of i4 should not be used";
inline constexpr std::string_view kI5Refusal = "size_in_bytes of i5 should not be used";
inline constexpr std::string_view kI9Refusal =
    "i9 has two types of size_in_bytes. 1 == codegen size(10 bits is considered as 1 byte). 2 == calcluation size "
    "backed by i16 buffer.";

using K = ElementKind;
using W = BitWidth;
constexpr std::optional<W> kNoWidth = std::nullopt;
constexpr std::optional<K> kNoAccumulation = std::nullopt;

}  // namespace element_kind_detail

inline constexpr std::array<ElementKindInfo, kElementKindCount> kElementKinds = [] {
  using namespace element_kind_detail;
  // clang-format off
  return std::array<ElementKindInfo, kElementKindCount>{{
  // kind            printed       quant  bytes refusal     store code  width              accumulates in    codes
    {K::Float32,     "f32",        false, 4,    {},         32,   32,   W::ThirtyTwoBits,  K::Float32,       0, 0},
    {K::Bfloat16,    "bf16",       false, 2,    {},         16,   16,   W::SixteenBits,    K::Float32,       0, 0},
    {K::Float16,     "f16",        false, 2,    {},         16,   16,   W::SixteenBits,    K::Float32,       0, 0},
    {K::Float8e4m3,  "f8_e4",      false, 1,    {},         8,    8,    W::EightBits,      K::Float32,       0, 0},
    {K::Float8e5m2,  "f8_e5",      false, 1,    {},         8,    8,    W::EightBits,      K::Float32,       0, 0},
    {K::Float64,     "f64",        false, 8,    {},         64,   64,   W::SixtyFourBits,  kNoAccumulation,  0, 0},
    {K::Bool,        "bool",       false, 1,    {},         8,    8,    W::OneBit,         K::RawInt32,      0, 0},
    {K::RawInt4,     "raw_i4",     false, 0,    kI4Refusal, 4,    4,    W::FourBits,       K::RawInt32,      0, 0},
    {K::RawInt5,     "raw_i5",     false, 0,    kI5Refusal, 8,    4,    kNoWidth,          K::RawInt32,      0, 0},
    {K::RawInt8,     "raw_i8",     false, 1,    {},         8,    8,    W::EightBits,      K::RawInt32,      0, 0},
    {K::RawInt9,     "raw_i9",     false, 0,    kI9Refusal, 16,   8,    kNoWidth,          K::RawInt32,      0, 0},
    {K::RawUint8,    "raw_u8",     false, 1,    {},         8,    8,    W::EightBits,      K::RawInt32,      0, 0},
    {K::RawInt16,    "raw_i16",    false, 2,    {},         16,   16,   W::SixteenBits,    K::RawInt32,      0, 0},
    {K::RawInt32,    "raw_i32",    false, 4,    {},         32,   32,   W::ThirtyTwoBits,  K::RawInt32,      0, 0},
    {K::RawInt64,    "raw_i64",    false, 8,    {},         64,   64,   W::SixtyFourBits,  kNoAccumulation,  0, 0},
    {K::Uint8,       "u8",         true,  1,    {},         8,    8,    W::EightBits,      K::Int32,         0, 255},
    {K::Int8,        "i8",         true,  1,    {},         8,    8,    W::EightBits,      K::Int32,         -128, 127},
    {K::Int32,       "i32",        true,  4,    {},         32,   32,   W::ThirtyTwoBits,  K::Int32,         -2147483648LL, 2147483647LL},
    {K::Int4,        "i4",         true,  0,    kI4Refusal, 4,    4,    W::FourBits,       K::Int32,         -8, 7},
    {K::Int4Decoded, "i4_decoded", true,  1,    {},         8,    8,    W::FourBits,       K::Int32,         -8, 7},
    {K::DoubleInt4,  "double_i4",  true,  1,    {},         8,    8,    W::EightBits,      K::Int32,         -8, 7},
  }};
  // clang-format on
}();

static_assert(base::reflect::in_kind_order<ElementKind>(kElementKinds),
              "the table lists the kinds in declaration order");

constexpr const ElementKindInfo& kind_info(ElementKind kind) { return kElementKinds[static_cast<std::size_t>(kind)]; }

// The name of the kind's variant, e.g. "Int4Decoded".
constexpr std::string_view variant_name(ElementKind kind) { return base::reflect::enumerator_name(kind); }

// RawInt4 and Int4: two values per byte.
constexpr bool is_packed_int4(ElementKind kind) { return kind_info(kind).storage_bits == 4; }

}  // namespace npu_ir_common
