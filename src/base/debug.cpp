/*
 * Turns numbers into digit text and hands sign, prefix and digits to the writer separately, so
 * that padding can go between them. The specs come from the writer, not from arguments.
 */
#include "base/debug.h"

#include <algorithm>
#include <charconv>
#include "base/panic.h"

namespace base::debug_detail {

bool render_decimal(DebugWriter& writer, bool negative, std::uint64_t magnitude) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the conversion
  // cannot run out of room.
  char digits[20];
  const char* end = std::to_chars(std::begin(digits), std::end(digits), magnitude).ptr;
  return writer.write_number(negative             ? "-"
                             : writer.spec().plus ? "+"
                                                  : "",
                             "", std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

bool render_hex(DebugWriter& writer, std::uint64_t bits) {
  const DebugSpec& spec = writer.spec();
  // Four bits per digit: 64 bits fill at most 16.
  char digits[16];
  char* end = std::to_chars(std::begin(digits), std::end(digits), bits, 16).ptr;
  if (spec.hex == HexCase::Upper) {
    std::transform(digits, end, digits, [](char c) { return c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c; });
  }
  return writer.write_number(spec.plus ? "+" : "", spec.pretty ? "0x" : "",
                             std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// The float forms put "-" first; padding goes between the sign and the digits when
// zero-padding is asked for, so the sign is passed apart.
bool render_float_text(DebugWriter& writer, std::string_view text) {
  std::string_view sign = writer.spec().plus ? "+" : "";
  if (!text.empty() && text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  // Comes after the sign is chosen, so NaN shows none even when a plus is asked for.
  if (text == "NaN") sign = "";
  return writer.write_number(sign, "", text);
}

// Not constexpr, so a spec parse that reaches this call during compilation fails to compile.
void panic_no_display_text() { panic("this type has no display text; render it with {:?}"); }

}  // namespace base::debug_detail
