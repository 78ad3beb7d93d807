// The element type of sprinter buffers, the one table of its sizes and short names, and the
// reader of its names.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/reflect.h"
#include "base/result.h"

namespace sprinter {

// Renders as its variant name ("F32"); displays as its short name ("f32").
VL_ENUM_CLASS(BufferElementType, uint8_t, Bool, I8, U8, I16, U16, I32, U32, I64, U64, BF16, F16, F32, F64)

struct BufferElementTypeInfo {
  BufferElementType kind;
  std::string_view short_name;
  // Bytes of one element, also the alignment a buffer of the type needs.
  uint8_t size;
};

inline constexpr std::array<BufferElementTypeInfo, kBufferElementTypeCount> kBufferElementTypes = [] {
  using T = BufferElementType;
  return std::array<BufferElementTypeInfo, kBufferElementTypeCount>{{
      {T::Bool, "bool", 1},
      {T::I8, "i8", 1},
      {T::U8, "u8", 1},
      {T::I16, "i16", 2},
      {T::U16, "u16", 2},
      {T::I32, "i32", 4},
      {T::U32, "u32", 4},
      {T::I64, "i64", 8},
      {T::U64, "u64", 8},
      {T::BF16, "bf16", 2},
      {T::F16, "f16", 2},
      {T::F32, "f32", 4},
      {T::F64, "f64", 8},
  }};
}();
static_assert(base::reflect::in_kind_order<BufferElementType>(kBufferElementTypes));

constexpr const BufferElementTypeInfo& info(BufferElementType type) {
  return kBufferElementTypes[static_cast<uint8_t>(type)];
}
constexpr uint64_t element_size(BufferElementType type) { return info(type).size; }

inline fmt::appender format_display(fmt::appender out, BufferElementType type) {
  return fmt::format_to(out, "{}", info(type).short_name);
}

// A text that names no buffer element type, as it was given.
struct UnknownBufferElementType {
  std::string text;
  friend bool operator==(const UnknownBufferElementType&, const UnknownBufferElementType&) = default;
};
VL_TUPLE_RECORD(UnknownBufferElementType, "UnknownBufferElementType", text)

// The type whose short name ("f32") or one of whose long names ("float32", "float") is the
// whole text, compared case-sensitively, nothing trimmed.
base::Result<BufferElementType, UnknownBufferElementType> buffer_element_type_from_str(std::string_view text);

}  // namespace sprinter
