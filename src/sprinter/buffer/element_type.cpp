/*
 * Turns a type name into its element type by exact match, searching the short names of the shared
 * table first and the longer aliases after them. A name found in neither table comes back inside
 * the error.
 */
#include "sprinter/buffer/element_type.h"

namespace sprinter {

namespace {

// Several rows may share a type, as "int16" and "short" do, so this table cannot be indexed by
// kind.
struct BufferElementTypeLongName {
  std::string_view name;
  BufferElementType type;
};

// The names besides the short ones; each names one type.
constexpr BufferElementTypeLongName kBufferElementTypeLongNames[] = {
    {"int8", BufferElementType::I8},     {"uint8", BufferElementType::U8},    {"int16", BufferElementType::I16},
    {"short", BufferElementType::I16},   {"uint16", BufferElementType::U16},  {"int32", BufferElementType::I32},
    {"int", BufferElementType::I32},     {"uint32", BufferElementType::U32},  {"int64", BufferElementType::I64},
    {"long", BufferElementType::I64},    {"uint64", BufferElementType::U64},  {"bfloat16", BufferElementType::BF16},
    {"float16", BufferElementType::F16}, {"half", BufferElementType::F16},    {"float32", BufferElementType::F32},
    {"float", BufferElementType::F32},   {"float64", BufferElementType::F64}, {"double", BufferElementType::F64},
};

}  // namespace

base::Result<BufferElementType, UnknownBufferElementType> buffer_element_type_from_str(std::string_view text) {
  for (const BufferElementTypeInfo& type : kBufferElementTypes) {
    if (type.short_name == text) return type.kind;
  }
  for (const BufferElementTypeLongName& name : kBufferElementTypeLongNames) {
    if (name.name == text) return name.type;
  }
  // The error owns a copy, so it stays valid after the caller's text is gone.
  return base::unexpected(UnknownBufferElementType{std::string(text)});
}

}  // namespace sprinter
