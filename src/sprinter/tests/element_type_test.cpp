// The names of buffer element types: the short names they print as, and the reader of the
// short and the long names.
#include <gtest/gtest.h>

#include "base/debug.h"
#include "sprinter/buffer/element_type.h"

namespace sprinter {
namespace {

using T = BufferElementType;

TEST(BufferElementType, ReadsShortAndLongNamesWhole) {
  const struct {
    std::string_view name;
    T type;
    std::string_view printed;
  } names[] = {
      {"float", T::F32, "f32"},  {"half", T::F16, "f16"},       {"double", T::F64, "f64"},
      {"int", T::I32, "i32"},    {"long", T::I64, "i64"},       {"short", T::I16, "i16"},
      {"bool", T::Bool, "bool"}, {"bfloat16", T::BF16, "bf16"}, {"uint64", T::U64, "u64"},
  };
  for (const auto& c : names) {
    const base::Result<T, UnknownBufferElementType> type = buffer_element_type_from_str(c.name);
    ASSERT_TRUE(type) << c.name;
    EXPECT_EQ(*type, c.type) << c.name;
    EXPECT_EQ(fmt::format("{}", *type), c.printed);
  }

  for (const std::string_view text : {"boolean", "uint", "int4", "Float32", "F32", " f32", "f32 ", ""}) {
    const base::Result<T, UnknownBufferElementType> refused = buffer_element_type_from_str(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().text, text);
  }
  EXPECT_EQ(fmt::format("{:?}", buffer_element_type_from_str("F32").error()), "UnknownBufferElementType(\"F32\")");
  EXPECT_EQ(buffer_element_type_from_str(std::string_view("f32\0", 4)).error().text, std::string_view("f32\0", 4))
      << "a text with a NUL is compared whole";
}

TEST(BufferElementType, EveryTypeReadsBackFromWhatItPrints) {
  for (const BufferElementTypeInfo& info : kBufferElementTypes) {
    EXPECT_EQ(buffer_element_type_from_str(fmt::format("{}", info.kind)).value(), info.kind) << info.short_name;
  }
}

}  // namespace
}  // namespace sprinter
