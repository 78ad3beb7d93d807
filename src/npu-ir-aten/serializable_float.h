// Floats that the serialised IR writes as text, so that every bit pattern survives JSON: "NaN",
// "INFINITY", "NEG_INFINITY", or "0x" and the pattern's hexadecimal digits. One reader serves
// both widths: a 64-bit float takes the whole pattern, a 32-bit float its low 32 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_read_fwd.h"
#include "base/result.h"

namespace npu_ir_aten {

enum class FloatWidth : uint8_t { F32, F64 };

// The bit pattern a text stands for, or none for a malformed text. After "0x" come an optional
// "+" and one or more hexadecimal digits of either case whose value stays below 2^64 (leading
// zeros do not count); NaN is the quiet NaN without payload. Nothing is flushed or
// canonicalised: a NaN pattern keeps its payload.
std::optional<uint64_t> parse_serializable_float(std::string_view text, FloatWidth width);

// The same from a JSON value: "Invalid type for SerializableFloat" for a value that is no text
// (a number included), "invalid string for SerializableFloat: " and the text for a malformed
// one, both as Message errors.
base::Result<uint64_t, base::json::ReadError> read_serializable_float(const base::json::Value& value, FloatWidth width);

}  // namespace npu_ir_aten
