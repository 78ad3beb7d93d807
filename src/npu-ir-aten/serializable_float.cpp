/*
 * Turns the textual form of a float into its bit pattern. The parser works on plain text and
 * signals failure with an empty optional; the JSON reader checks the value's type, calls the
 * parser and turns that empty result into a message error.
 */
#include "npu-ir-aten/serializable_float.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "base/json_read.h"

namespace npu_ir_aten {

namespace {

struct NamedPatterns {
  uint64_t nan;
  uint64_t infinity;
  uint64_t negative_infinity;
  uint64_t mask;
};

constexpr NamedPatterns kF32{0x7FC00000, 0x7F800000, 0xFF800000, 0xFFFFFFFF};
constexpr NamedPatterns kF64{0x7FF8000000000000, 0x7FF0000000000000, 0xFFF0000000000000, ~uint64_t{0}};

}  // namespace

std::optional<uint64_t> parse_serializable_float(std::string_view text, FloatWidth width) {
  const NamedPatterns& patterns = width == FloatWidth::F32 ? kF32 : kF64;
  if (text == "NaN") return patterns.nan;
  if (text == "INFINITY") return patterns.infinity;
  if (text == "NEG_INFINITY") return patterns.negative_infinity;
  if (!text.starts_with("0x")) return std::nullopt;
  // The prefix has to go first because from_chars does not accept "0x" in base 16.
  text.remove_prefix(2);
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars takes no sign of an unsigned number, so a second "+" or a "-" fails there, and
  // a value of 2^64 or more is out of range.
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Comparing end with the end of the text rejects trailing characters: "0x1g" parses as 1 but
  // stops at the "g".
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // For F32, "0x13F800000" keeps its low 32 bits and gives 0x3F800000; the F64 mask changes
  // nothing.
  return value & patterns.mask;
}

base::Result<uint64_t, base::json::ReadError> read_serializable_float(const base::json::Value& value,
                                                                      FloatWidth width) {
  using base::json::ReadError;
  if (!value.is_string()) return base::unexpected(ReadError::message("Invalid type for SerializableFloat"));
  const std::optional<uint64_t> bits = parse_serializable_float(value.as_string(), width);
  if (!bits) {
    return base::unexpected(
        ReadError::message(fmt::format("invalid string for SerializableFloat: {}", value.as_string())));
  }
  return *bits;
}

}  // namespace npu_ir_aten
