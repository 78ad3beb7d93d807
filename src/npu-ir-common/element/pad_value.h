// The value that padding, fills and memory-set commands write into every element they touch;
// ElementType turns it into the bit pattern of one element (pad_bits_1b and its kin).
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <variant>

#include "base/reflect.h"

namespace npu_ir_common {

// The element that stands for the real value 0 (the encoded zero point of a quantized kind).
struct PadZero {
  friend bool operator==(const PadZero&, const PadZero&) = default;
};
VL_RECORD(PadZero, "Zero")

// The smallest value of the kind: minus infinity where the format has one.
struct PadMin {
  friend bool operator==(const PadMin&, const PadMin&) = default;
};
VL_RECORD(PadMin, "Min")

// Raw bits, taken as the element's pattern after a range check; negative values as their
// 64-bit two's complement.
struct PadCustom {
  uint64_t bits = 0;
  friend bool operator==(const PadCustom&, const PadCustom&) = default;
};
VL_TUPLE_RECORD(PadCustom, "Custom", bits)

struct PadValue : std::variant<PadZero, PadMin, PadCustom> {
  using variant::variant;
};

// "Zero", "Min" or "Custom(0x" and the bits in lower-case hexadecimal, then ")" (defined in
// option/padding_records.cpp beside the pad description that prints it).
fmt::appender format_display(fmt::appender out, const PadValue& value);

}  // namespace npu_ir_common
