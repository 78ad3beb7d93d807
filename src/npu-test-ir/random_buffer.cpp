/*
 * Builds a buffer of random elements for an element type, steered by two environment settings. The
 * full-range setting is looked at first and, when on, bypasses the type switch altogether.
 * Otherwise the standard deviation is parsed and the switch picks how each element is made from
 * the generator, either by one cast per draw here or by the packed and 8-bit float streams of
 * random_elements. Settings that cannot be read stop the program, while range failures come back
 * as errors.
 */
#include "npu-test-ir/random_buffer.h"

#include <charconv>
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/panic.h"
#include "base/utf8.h"
#include "npu-ir-common/buffer/value_samplers.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-test-ir/random_elements.h"

namespace npu_test_ir {

namespace {

using npu_ir_common::IrBuffer;

constexpr const char* kFullRange = "FULL_RANGE_RANDOM_BUFFER";
constexpr const char* kStdDev = "NORMAL_RANDOM_BUFFER_STD_DEV";

std::optional<std::string_view> setting(const char* name) {
  const char* value = std::getenv(name);
  // Unset and empty differ: an empty value is passed on and then fails to parse in both settings.
  if (value == nullptr) return std::nullopt;
  if (!base::is_valid_utf8(value)) base::panic(std::string("value of ") + name + " is not a string");
  // The view points into the environment's own memory, so it must be used before the variable is
  // changed.
  return std::string_view(value);
}

[[noreturn]] void unparsable(const char* name, std::string_view value, std::string_view error) {
  base::panic(std::string(name) + ":" + std::string(value) + " cannot be parsed: " + std::string(error));
}

// A decimal float with an optional sign, fraction and exponent, or inf, infinity and nan in
// any letter case, with nothing around it.
std::optional<float> parse_float(std::string_view text) {
  // One sign at most: from_chars reads a '-' but no '+', so a '+' is taken off first.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // After a '+' is removed, "+-1" would leave "-1", which from_chars accepts, so a second sign is
  // refused here. The '(' test refuses forms such as "nan(1)", which from_chars also reads.
  if (text.empty() || (plus && (text.starts_with('+') || text.starts_with('-'))) ||
      text.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text, as in "1.5x", leaves `end` short of the text's end and makes the value invalid.
  const bool whole = end == text.data() + text.size();
  // Beyond the float range: strtof rounds to infinity or zero with the sign. It reads through
  // the C locale, whatever locale the process has set: under a comma locale strtof stops at
  // the '.', which from_chars has read as the decimal point.
  if (error == std::errc::result_out_of_range && whole) {
    // Made on first use and kept for the life of the process, so later calls share it. With it
    // "1e50" becomes infinity and "-1e-60" becomes -0.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return strtof_l(std::string(text).c_str(), nullptr, c_locale);
  }
  if (error != std::errc() || !whole) return std::nullopt;
  return value;
}

template <class T>
IrBuffer draws(uint64_t count, auto&& draw) {
  // T is the stored element type and must match what `draw` returns after conversion; calls run in
  // element order, so a seeded generator repeats the buffer.
  std::vector<T> values;
  values.reserve(count);
  for (uint64_t i = 0; i < count; ++i) values.push_back(draw());
  return IrBuffer::from_vec(std::move(values));
}

IrBuffer uniform_bytes(uint64_t count, npu_alu::TestRng& rng) {
  // Each byte spends a whole 32-bit draw and keeps its low 8 bits.
  return draws<uint8_t>(count, [&] { return static_cast<uint8_t>(rng.next_u32()); });
}

}  // namespace

bool full_range_setting() {
  const std::optional<std::string_view> value = setting(kFullRange);
  if (!value || *value == "false") return false;
  if (*value == "true") return true;
  unparsable(kFullRange, *value, "ParseBoolError");
}

float normal_std_dev_setting() {
  const std::optional<std::string_view> value = setting(kStdDev);
  if (!value) return 1.0f;
  const std::optional<float> parsed = parse_float(*value);
  if (!parsed)
    unparsable(kStdDev, *value,
               value->empty() ? "ParseFloatError { kind: Empty }" : "ParseFloatError { kind: Invalid }");
  return *parsed;
}

base::Result<IrBuffer, base::Report> random_buffer(const npu_ir_common::ElementType& type, uint64_t count,
                                                   npu_alu::TestRng& rng) {
  // Returning before the switch means the standard deviation is not read, and kinds the switch
  // does not handle still get bytes.
  if (full_range_setting()) return uniform_bytes(type.bytes_for(count), rng);
  const float sigma = normal_std_dev_setting();
  const auto sample = [&] { return normal_sample(rng, sigma); };
  const auto word = [&] { return rng.next_u32(); };
  using enum npu_ir_common::ElementKind;
  switch (type.kind()) {
    case Float32: return draws<float>(count, sample);
    case Float64: return draws<double>(count, [&] { return static_cast<double>(sample()); });
    case Bfloat16: return draws<uint16_t>(count, [&] { return npu_ir_common::bf16_nearest_even(sample()).bits; });
    case Float16: return draws<uint16_t>(count, [&] { return npu_ir_common::f32_to_f16(sample()).bits; });
    case Float8e4m3: return IrBuffer::from_vec(normal_f8_e4m3_bytes(rng, sigma, count));
    case Float8e5m2: {
      std::vector<uint8_t> bytes = VL_TRY(normal_f8_e5m2_bytes(rng, sigma, count));
      return IrBuffer::from_vec(std::move(bytes));
    }
    case Bool: return draws<uint8_t>(count, [&] { return static_cast<uint8_t>((word() & 1) == 0 ? 1 : 0); });
    case RawInt8:
    case Int8:
    case RawUint8:
    case Uint8: return uniform_bytes(count, rng);
    case RawInt16: return draws<uint16_t>(count, [&] { return static_cast<uint16_t>(word()); });
    case RawInt32:
    // The narrowing to 16 bits comes first so that the sign is carried up: a draw of 0x0001FFFF
    // keeps 0xFFFF and is stored as -1.
    case Int32: return draws<int32_t>(count, [&] { return static_cast<int32_t>(static_cast<int16_t>(word())); });
    case RawInt64: return draws<int64_t>(count, [&] { return static_cast<int64_t>(static_cast<int32_t>(word())); });
    case RawInt4:
    case Int4: return IrBuffer::from_vec(random_int4_bytes(rng, count));
    case DoubleInt4: return IrBuffer::from_vec(random_int4_bytes(rng, 2 * count));
    case Int4Decoded:
      // Shifting up by 4 puts the value's top bit in the sign position, and the shift back copies
      // it down: 0x0F becomes 0xF0, then -1, so values run from -8 to 7.
      return draws<int8_t>(count, [&] { return static_cast<int8_t>(static_cast<int8_t>((word() & 0x0F) << 4) >> 4); });
    case RawInt5:
    case RawInt9: break;
  }
  base::panic("not yet implemented");
}

}  // namespace npu_test_ir
